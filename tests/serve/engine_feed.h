// The engine's side of the live page, built by hand for its tests, driver and
// benchmark: one check at a time becomes the events the engine gives for it
// (check, then change, failure, recovery, in_stock, out_of_stock as they
// apply) and the item's new snapshot, published to the board before the
// events are handed on, as the engine does.
//
// Threading: one thread uses a feed at a time; the board may be read from
// any thread meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/event.h"
#include "engine/status_snapshot.h"
#include "serve/state_json.h"

namespace fuelcard::watch::serve_tests {

// What one check found.
struct CheckFound {
  Outcome outcome = Outcome::stock;
  std::optional<long long> stock;
  std::optional<std::string> figure;
  int status = 200;
  std::string reason;
  std::chrono::milliseconds latency{40};
};

inline CheckFound stock_of(long long stock) {
  CheckFound found;
  found.stock = stock;
  found.figure = std::to_string(stock);
  return found;
}
inline CheckFound figure_of(std::string figure) {
  CheckFound found;
  found.outcome = Outcome::figure;
  found.figure = std::move(figure);
  return found;
}
inline CheckFound no_figure() {
  CheckFound found;
  found.outcome = Outcome::no_figure;
  return found;
}
inline CheckFound http_error_of(int status) {
  CheckFound found;
  found.outcome = Outcome::http_error;
  found.status = status;
  return found;
}
inline CheckFound no_answer_of(std::string reason) {
  CheckFound found;
  found.outcome = Outcome::no_answer;
  found.status = 0;
  found.reason = std::move(reason);
  found.latency = std::chrono::milliseconds(15000);
  return found;
}

inline std::vector<WatchItem> numbered_items(std::size_t count,
                                             const std::string& prefix = "item") {
  std::vector<WatchItem> items;
  for (std::size_t i = 0; i < count; ++i)
    items.push_back({std::to_string(1000000000005053 + i), std::to_string(1000000019150234 + i),
                     prefix + " " + std::to_string(i + 1)});
  return items;
}

class EngineFeed {
 public:
  EngineFeed(SnapshotBoard& board, std::vector<WatchItem> items, long long in_stock_at = 1)
      : board_(board), in_stock_at_(in_stock_at) {
    for (auto& item : items) {
      auto snapshot = std::make_shared<ItemSnapshot>();
      snapshot->item = std::move(item);
      items_.push_back(std::move(snapshot));
    }
  }

  // One check of item `index`: publishes its snapshot and returns its events.
  std::vector<EventPtr> check(
      std::size_t index, const CheckFound& found,
      std::chrono::system_clock::time_point time = std::chrono::system_clock::now()) {
    const ItemSnapshot& before = *items_.at(index);
    auto after = std::make_shared<ItemSnapshot>(before);

    Event base;
    base.item_index = index;
    base.item = before.item;
    base.time = time;
    base.time_text = serve::local_rfc3339(time);
    base.outcome = found.outcome;
    base.figure = found.figure;
    base.stock = found.stock;
    base.status = found.status;
    base.latency = found.latency;
    base.reason = found.reason;
    base.previous_outcome = before.outcome;
    base.previous_figure = before.figure;
    base.previous_stock = before.stock;
    base.in_stock_at = in_stock_at_;

    const bool failed = is_failure(found.outcome);
    const bool changed = !before.outcome || *before.outcome != found.outcome ||
                         before.figure != found.figure || before.status != found.status;
    const bool answered = found.outcome == Outcome::stock || found.outcome == Outcome::figure;
    const bool in_stock_now = found.stock && *found.stock >= in_stock_at_;
    const bool recovered = !failed && before.failures_in_row > 0;

    after->outcome = found.outcome;
    after->figure = found.figure;
    after->stock = found.stock;
    after->status = found.status;
    after->reason = found.reason;
    after->latency = found.latency;
    after->last_check = time;
    if (changed) after->last_change = time;
    ++after->checks;
    if (failed) {
      ++after->failures;
      ++after->failures_in_row;
      after->last_error = description(found);
      after->last_error_time = time;
    } else {
      after->failures_in_row = 0;
    }
    if (answered) after->in_stock = in_stock_now;
    after->recent.push_back({found.stock, found.outcome});
    if (after->recent.size() > snapshot_recent_checks) after->recent.erase(after->recent.begin());

    std::vector<EventKind> kinds{EventKind::check};
    if (changed) kinds.push_back(EventKind::change);
    if (failed) kinds.push_back(EventKind::failure);
    if (recovered) kinds.push_back(EventKind::recovery);
    if (answered && in_stock_now && !before.in_stock) kinds.push_back(EventKind::in_stock);
    if (answered && !in_stock_now && before.in_stock) kinds.push_back(EventKind::out_of_stock);

    std::vector<EventPtr> events;
    for (const EventKind kind : kinds) {
      auto event = std::make_shared<Event>(base);
      event->kind = kind;
      event->id = ++last_id_;
      event->failures_in_row =
          kind == EventKind::recovery ? before.failures_in_row : after->failures_in_row;
      events.push_back(std::move(event));
    }
    items_[index] = after;
    board_.publish(index, after, last_id_);
    return events;
  }

  std::uint64_t last_id() const { return last_id_; }
  std::size_t size() const { return items_.size(); }

 private:
  static std::string description(const CheckFound& found) {
    switch (found.outcome) {
      case Outcome::http_error:
        return "HTTP " + std::to_string(found.status);
      case Outcome::no_answer:
        return "no answer: " + found.reason;
      case Outcome::no_figure:
        return "an answer without a figure";
      default:
        return "";
    }
  }

  SnapshotBoard& board_;
  long long in_stock_at_;
  std::vector<std::shared_ptr<ItemSnapshot>> items_;
  std::uint64_t last_id_ = 0;
};

}  // namespace fuelcard::watch::serve_tests
