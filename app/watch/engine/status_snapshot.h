// The state of every item as the engine last saw it, readable from any thread
// while the engine goes on: the status line reads it, and so does the live page.
// The engine publishes one item at a time after each of its checks, so a
// reader never waits for more than the copy of a few pointers.
//
// Threading: SnapshotBoard's members may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/check.h"

namespace fuelcard::watch {

// One point of an item's recent checks: its stock (none without a count) and
// its outcome, so a sparkline can colour failures.
struct RecentCheck {
  std::optional<long long> stock;
  Outcome outcome = Outcome::no_answer;
};

inline constexpr std::size_t snapshot_recent_checks = 64;

struct ItemSnapshot {
  WatchItem item;  // name, product, inventory (UTF-8)

  std::optional<Outcome> outcome;     // none before the first check ended
  std::optional<std::string> figure;  // UTF-8, not yet made safe
  std::optional<long long> stock;
  int status = 0;
  std::string reason;  // of a no_answer, else ""
  std::chrono::milliseconds latency{0};
  std::optional<std::chrono::system_clock::time_point> last_check;
  std::optional<std::chrono::system_clock::time_point> last_change;

  long long checks = 0;
  long long failures = 0;
  int failures_in_row = 0;
  bool in_stock = false;  // the last answered check was at or above the in-stock threshold

  std::vector<RecentCheck> recent;  // oldest first, at most snapshot_recent_checks

  // The last failing check: its description for people ("HTTP 503",
  // "no answer: connection refused") and when it ended.
  std::string last_error;
  std::optional<std::chrono::system_clock::time_point> last_error_time;
};

using ItemSnapshotPtr = std::shared_ptr<const ItemSnapshot>;

struct StatusSnapshot {
  std::chrono::system_clock::time_point started;
  std::uint64_t last_event_id = 0;  // the id of the newest event published with it
  bool running = true;
  std::vector<ItemSnapshotPtr> items;  // in the order of the settings' items
};

class SnapshotBoard {
 public:
  // items: the watched items, each shown as not yet checked.
  SnapshotBoard(std::vector<WatchItem> items, std::chrono::system_clock::time_point started);

  // Replaces one item's state and the newest event id.
  void publish(std::size_t index, ItemSnapshotPtr item, std::uint64_t last_event_id);
  // Marks the engine as ended (the live page's health check reads it).
  void mark_stopped();
  // A consistent copy: every item as last published.
  StatusSnapshot read() const;
  // Brings a copy made by read() or by this up to date, copying only the
  // items published since (a reader a few times a second of a thousand
  // items, most of them unchanged, takes a few pointers rather than a
  // thousand); appends the indices of those items to `changed`, in order.
  void update(StatusSnapshot& copy, std::vector<std::size_t>& changed) const;
  // One item as last published; null for an index beyond the items.
  ItemSnapshotPtr read_item(std::size_t index) const;

 private:
  mutable std::mutex mutex_;
  StatusSnapshot snapshot_;
};

}  // namespace fuelcard::watch
