// The words for one check.
#include "report/check_text.h"

#include <cstdio>

#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

// A line shows this much of a figure; the JSON line keeps more.
constexpr std::size_t shown_figure_characters = 64;

// How far below the time-out an exchange may end and still count as one
// that ran into it (the time-out itself is not exact to the millisecond).
constexpr std::chrono::milliseconds timeout_slack{50};

bool ran_into_timeout(std::chrono::milliseconds latency, int timeout_seconds) {
  return latency >= std::chrono::seconds(timeout_seconds) - timeout_slack;
}

// The reason of a name no_answer_reason gave, when it is one the shop's
// object told (not "other").
std::optional<FailureReason> reason_named(std::string_view name) {
  for (int i = 1; i <= static_cast<int>(FailureReason::other); ++i) {
    const auto reason = static_cast<FailureReason>(i);
    if (reason != FailureReason::other && failure_reason_name(reason) == name) return reason;
  }
  return std::nullopt;
}

}  // namespace

CheckFacts facts_of(const Event& event) {
  return {event.outcome, event.figure, event.stock, event.status, event.latency, event.reason};
}

std::optional<CheckFacts> previous_facts_of(const Event& event) {
  if (!event.previous_outcome) return std::nullopt;
  return CheckFacts{*event.previous_outcome, event.previous_figure,  event.previous_stock,
                    event.previous_status,   event.previous_latency, {}};
}

std::string shown_figure(std::string_view utf8_figure) {
  // The line puts its own quotes around the figure.
  if (!utf8_figure.empty() && utf8_figure.front() == '"') utf8_figure.remove_prefix(1);
  if (!utf8_figure.empty() && utf8_figure.back() == '"') utf8_figure.remove_suffix(1);
  // shown_figure_characters of it, then "…".
  return utf8::shorten_to_characters(utf8::safe(utf8_figure), shown_figure_characters + 1);
}

std::string duration_text(std::chrono::milliseconds duration) {
  char text[48];
  if (duration < std::chrono::seconds(1)) {
    std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(duration.count()));
  } else {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  }
  return text;
}

std::string no_answer_reason(FailureReason reason, std::chrono::milliseconds latency,
                             int timeout_seconds) {
  if (reason == FailureReason::none || reason == FailureReason::other) {
    return ran_into_timeout(latency, timeout_seconds) ? "timeout" : "other";
  }
  return std::string(failure_reason_name(reason));
}

std::string describe_check(const CheckFacts& check, int timeout_seconds) {
  switch (check.outcome) {
    case Outcome::stock:
      if (check.stock) return "库存 " + std::to_string(*check.stock);
      break;
    case Outcome::figure:
      return "库存 \"" + shown_figure(check.figure.value_or("")) + "\", not a number";
    case Outcome::no_figure:
      return "no figure in the HTTP " + std::to_string(check.status) + " answer";
    case Outcome::http_error:
      return "HTTP " + std::to_string(check.status);
    case Outcome::no_answer:
      if (const auto known = reason_named(check.reason)) {
        return "no answer: " + no_answer_text(*known, std::chrono::seconds(timeout_seconds));
      }
      // A time-out and a refusal read differently: the time shows which.
      if (ran_into_timeout(check.latency, timeout_seconds)) {
        return "no answer within " + duration_text(std::chrono::seconds(timeout_seconds));
      }
      return "no answer after " + duration_text(check.latency);
  }
  return "库存 \"" + shown_figure(check.figure.value_or("")) + "\"";
}

std::string describe_previous(const CheckFacts& previous, int timeout_seconds) {
  if (previous.outcome == Outcome::stock && previous.stock) return std::to_string(*previous.stock);
  return describe_check(previous, timeout_seconds);
}

std::string text_line(std::string_view time, std::string_view item, std::string_view description,
                      const std::optional<std::string>& previous) {
  std::string line;
  line.append(time).append("  ").append(item).append("  ").append(description);
  if (previous) line.append("  (was ").append(*previous).append(")");
  return line + "\n";
}

std::string people_time(std::string_view rfc3339) {
  std::string time(rfc3339.substr(0, 19));
  if (time.size() > 10 && (time[10] == 'T' || time[10] == 't')) time[10] = ' ';
  return utf8::safe(time);
}

}  // namespace fuelcard::watch
