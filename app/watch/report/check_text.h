// How a check reads for people: its description ("库存 37", "HTTP 503"),
// the text line of --format text, durations and times. Every text from the
// shop passes utf8::safe here, so what these give may go to a terminal or a
// notification as it is.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/event.h"
#include "monitor/check.h"

namespace fuelcard::watch {

// What a description needs of one check.
struct CheckFacts {
  Outcome outcome = Outcome::no_answer;
  std::optional<std::string> figure;  // UTF-8, not yet made safe
  std::optional<long long> stock;
  int status = 0;
  std::chrono::milliseconds latency{0};
  std::string reason;  // Event::reason
};

// The event's check, and the item's check before it (none for its first).
CheckFacts facts_of(const Event& event);
std::optional<CheckFacts> previous_facts_of(const Event& event);

// How a check reads, without time and item, never in parentheses, so that
// "(was ...)" around it reads plainly:
// "库存 37", "库存 \"abc\", not a number", "no figure in the HTTP 200 answer",
// "HTTP 500", "no answer: connection refused", "no answer: no answer within
// 15 s"; without a known reason "no answer within 15.0 s", "no answer after 2 ms".
std::string describe_check(const CheckFacts& check, int timeout_seconds);

// The previous check as the "(was ...)" of a line: its stock alone when it
// had one ("12"), else its description.
std::string describe_previous(const CheckFacts& previous, int timeout_seconds);

// A figure as people see it: made safe, a double quote at its start and one
// at its end dropped (the shop's JSON string "没货" reads 没货, never
// ""没货""), and the first 64 characters of a longer one followed by "…".
std::string shown_figure(std::string_view utf8_figure);

// Why there was no answer, for events and snapshots: the reason's name
// (failure_reason_name: "refused", "host_not_found", "timeout", "tls", ...);
// a request object that cannot tell ("other") gives "timeout" when the
// exchange ran into the time-out.
std::string no_answer_reason(FailureReason reason, std::chrono::milliseconds latency,
                             int timeout_seconds);

// "2026-12-22 15:40:01  油卡  库存 37  (was 0)\n"; `previous` none for an
// item's first check or a line that is no change.
std::string text_line(std::string_view time, std::string_view item, std::string_view description,
                      const std::optional<std::string>& previous);

// "2 ms" below a second, else "15.0 s".
std::string duration_text(std::chrono::milliseconds duration);

// "2026-12-22T15:40:01.123+08:00" as people read it: "2026-12-22 15:40:01".
std::string people_time(std::string_view rfc3339);

}  // namespace fuelcard::watch
