// One watched item as the engine follows it: its schedule with back-off, its
// counters, its last check and recent stock, and what each finished check
// gives: the events (check, then change, failure, recovery, in_stock and
// out_of_stock as they apply, in that order) and the item's new snapshot.
//
// Threading: a tracker is used by one thread (the engine's); the events and
// snapshots it gives are immutable and may go to any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "engine/event.h"
#include "engine/status_snapshot.h"
#include "monitor/check.h"
#include "monitor/schedule.h"
#include "monitor/watch_record.h"
#include "report/summary.h"

namespace fuelcard::watch {

// The settings a tracker follows.
struct ItemRules {
  std::chrono::milliseconds period{1000};
  std::chrono::milliseconds longest_backoff{60'000};
  std::optional<long long> count;  // checks in all; none for no end
  long long in_stock_at = 1;       // the stock that counts as in stock
  int timeout_seconds = 15;
  bool insecure = false;  // checked without any certificate check: said in its JSON lines
};

class ItemTracker {
 public:
  // origin: the first check's due time; the rhythm follows from it.
  ItemTracker(std::size_t index, WatchItem item, ScheduleClock::time_point origin,
              const ItemRules& rules);

  // When the next check is due; none while one runs or once the item has had
  // its count.
  std::optional<ScheduleClock::time_point> next_due() const;
  // The due check starts.
  void start();
  // The running check ended at `at` (`local`: the same on the wall clock);
  // event ids continue from `last_event_id`, which is left at the last one given.
  std::vector<EventPtr> finish(const CheckResult& result, ScheduleClock::time_point at,
                               const LocalTime& local, double jitter, std::uint64_t& last_event_id);

  const ItemSnapshotPtr& snapshot() const { return snapshot_; }
  // The last answered check was at or above the in-stock threshold.
  bool in_stock() const { return in_stock_; }
  // The last check was a failure (no answer, HTTP error, no figure).
  bool last_check_failed() const { return last_ && is_failure(last_->outcome); }
  // Adds this item's counts to `totals`, its time in stock up to `end`.
  void add_to(Totals& totals, ScheduleClock::time_point end) const;

 private:
  Event check_event(const CheckResult& result, const LocalTime& local, const CheckEnd& end,
                    bool more) const;
  void count(const CheckResult& result, bool change);
  void follow_stock(bool in_stock_now, bool answered, ScheduleClock::time_point at);
  void remember(const CheckResult& result, const Event& check, bool change);

  std::size_t index_;
  WatchItem item_;
  ItemRules rules_;
  ItemSchedule schedule_;
  long long started_ = 0;

  std::optional<CheckResult> last_;
  std::optional<std::string> last_figure_;  // last_'s figure as UTF-8
  long long checks_ = 0, failures_ = 0, no_answer_ = 0, http_error_ = 0, no_figure_ = 0;
  long long changes_ = 0, skipped_ = 0;
  int failures_in_row_ = 0;

  bool in_stock_ = false;
  bool ever_in_stock_ = false;
  std::optional<ScheduleClock::time_point> in_stock_since_;
  ScheduleClock::duration in_stock_before_{0};  // time in stock of earlier spells

  std::deque<RecentCheck> recent_;
  ItemSnapshotPtr snapshot_;
};

}  // namespace fuelcard::watch
