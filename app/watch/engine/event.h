// What the engine tells its sinks: one event per thing that happened to an
// item. Every finished check gives a `check` event; the same check may also
// give `change`, `failure`, `recovery`, `in_stock` or `out_of_stock`, each as
// an event of its own, in that order, sharing the check's data.
//
// Events hold no secret (no proxy password, token or cookie value) and the
// shop's text only as converted UTF-8 that is not yet made safe: every sink
// shows it through utf8::safe (or escapes it for its format).
//
// Threading: an Event is an immutable value, handed to sinks as a
// shared_ptr<const Event> that any thread may read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/check.h"

namespace fuelcard::watch {

enum class EventKind {
  check,         // every finished check
  change,        // its outcome, figure or status differs from the item's previous check
  failure,       // a failing check (no_answer, http_error, no_figure); see failures_in_row
  recovery,      // the first answered check after one or more failing ones
  in_stock,      // stock at least the in-stock threshold, the previous check not
  out_of_stock,  // an answered check below the threshold after one at or above it
};

// "check", "change", "failure", "recovery", "in_stock", "out_of_stock".
std::string_view event_kind_name(EventKind kind);

struct Event {
  EventKind kind = EventKind::check;
  std::uint64_t id = 0;  // increasing over all events of a run, from 1
  std::size_t item_index = 0;
  WatchItem item;  // name, product, inventory (UTF-8)

  std::chrono::system_clock::time_point time;  // when the check ended
  std::string time_text;                       // the same as RFC 3339, local offset, ms

  Outcome outcome = Outcome::no_answer;
  std::optional<std::string> figure;  // from GBK, bad bytes replaced; none when no figure
  std::optional<long long> stock;
  int status = 0;
  std::chrono::milliseconds latency{0};
  // Why there was no answer (no_answer_reason: "refused", "host_not_found",
  // "timeout", "tls", "reset", "proxy", "proxy_auth", "too_large", "other");
  // "" for every other outcome.
  std::string reason;

  // The item's previous check; none for its first.
  std::optional<Outcome> previous_outcome;
  std::optional<std::string> previous_figure;
  std::optional<long long> previous_stock;
  int previous_status = 0;
  std::chrono::milliseconds previous_latency{0};

  bool changed = false;       // this check is a change: a change event follows the check event
  int failures_in_row = 0;    // failure: this check included; recovery: the run that ended
  long long in_stock_at = 1;  // the threshold in_stock and out_of_stock are measured against

  // Set when this check makes the item back off (no answer, 429, 5xx) and
  // another check of it follows: the wait until then, whether the shop's
  // Retry-After set it, and whether this check began the run of back-offs.
  std::optional<std::chrono::milliseconds> backoff_wait;
  bool backoff_by_retry_after = false;
  bool backoff_began = false;

  // The check's history-line JSON object on one line, ending in "\n".
  std::string json;
};

using EventPtr = std::shared_ptr<const Event>;

}  // namespace fuelcard::watch
