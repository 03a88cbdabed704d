// Test helper: the events the engine hands its sinks for one item's checks,
// made from short step texts, as event.h describes them: every check gives
// `check`, then `change`, `failure`, `recovery`, `in_stock`, `out_of_stock`
// as they apply, sharing the check's data and its history line.
//
// Threading: an ItemChecks belongs to the test that made it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/event.h"

namespace fuelcard::watch::push_tests {

// A fixed wall-clock origin, so event times are the same on every run.
inline std::chrono::system_clock::time_point check_time(std::chrono::milliseconds offset) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) + offset;
}

class ItemChecks {
 public:
  explicit ItemChecks(WatchItem item = {"1000000000005053", "1000000019150234", "油卡"},
                      std::size_t index = 0, long long in_stock_at = 1)
      : item_(std::move(item)), index_(index), in_stock_at_(in_stock_at) {}

  // The events of the next check, ended at `time`. The step: a number (the
  // stock), "fig:TEXT" (a figure that is not a number), "nofig", "httpN"
  // (status N) or "timeout" (no answer).
  std::vector<EventPtr> check(std::string_view step, std::chrono::system_clock::time_point time) {
    Event base;
    base.item_index = index_;
    base.item = item_;
    base.time = time;
    base.time_text = "2027-01-15T08:00:00.000+08:00";
    base.in_stock_at = in_stock_at_;
    base.latency = std::chrono::milliseconds(12);
    if (step == "timeout") {
      base.outcome = Outcome::no_answer;
      base.reason = "timeout";
    } else if (step == "nofig") {
      base.outcome = Outcome::no_figure;
      base.status = 200;
    } else if (step.substr(0, 4) == "http") {
      base.outcome = Outcome::http_error;
      base.status = std::atoi(std::string(step.substr(4)).c_str());
    } else if (step.substr(0, 4) == "fig:") {
      base.outcome = Outcome::figure;
      base.figure = std::string(step.substr(4));
      base.status = 200;
    } else {
      base.outcome = Outcome::stock;
      base.figure = std::string(step);
      base.stock = std::atoll(base.figure->c_str());
      base.status = 200;
    }
    if (previous_) {
      base.previous_outcome = previous_->outcome;
      base.previous_figure = previous_->figure;
      base.previous_stock = previous_->stock;
    }
    const bool failing = is_failure(base.outcome);
    const int run_before = failures_in_row_;
    failures_in_row_ = failing ? failures_in_row_ + 1 : 0;
    base.failures_in_row = failures_in_row_;
    base.json = history_line(base);

    const bool was_in_stock = previous_ && previous_->stock && *previous_->stock >= in_stock_at_;
    const bool is_in_stock = base.stock && *base.stock >= in_stock_at_;
    const bool changed = !previous_ || previous_->outcome != base.outcome ||
                         previous_->figure != base.figure || previous_->status != base.status;

    std::vector<EventPtr> events;
    const auto add = [&](EventKind kind, int failures_in_row) {
      auto event = std::make_shared<Event>(base);
      event->kind = kind;
      event->id = ++last_id_;
      event->failures_in_row = failures_in_row;
      events.push_back(std::move(event));
    };
    add(EventKind::check, failures_in_row_);
    if (changed) add(EventKind::change, failures_in_row_);
    if (failing) add(EventKind::failure, failures_in_row_);
    if (!failing && run_before > 0) add(EventKind::recovery, run_before);
    if (is_in_stock && !was_in_stock) add(EventKind::in_stock, failures_in_row_);
    if (!failing && !is_in_stock && was_in_stock) add(EventKind::out_of_stock, failures_in_row_);
    previous_ = base;
    return events;
  }

  // The event of one kind from a check's events.
  static EventPtr of_kind(const std::vector<EventPtr>& events, EventKind kind) {
    for (const EventPtr& event : events) {
      if (event->kind == kind) return event;
    }
    return nullptr;
  }

 private:
  std::string history_line(const Event& event) const {
    const nlohmann::json figure = event.figure ? nlohmann::json(*event.figure) : nlohmann::json();
    const nlohmann::json stock = event.stock ? nlohmann::json(*event.stock) : nlohmann::json();
    const nlohmann::json previous =
        event.previous_figure ? nlohmann::json(*event.previous_figure) : nlohmann::json();
    const nlohmann::json line = {{"time", event.time_text},
                                 {"item", event.item.name},
                                 {"product", event.item.product},
                                 {"inventory", event.item.inventory},
                                 {"outcome", std::string(outcome_name(event.outcome))},
                                 {"figure", figure},
                                 {"stock", stock},
                                 {"previous", previous},
                                 {"status", event.status},
                                 {"latency_ms", event.latency.count()}};
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }

  WatchItem item_;
  std::size_t index_;
  long long in_stock_at_;
  std::optional<Event> previous_;
  int failures_in_row_ = 0;
  std::uint64_t last_id_ = 0;
};

}  // namespace fuelcard::watch::push_tests
