// How a writer that fails now and then tells of it without flooding stderr:
// the first failure at once, then at most one warning a minute with the lines
// lost since, one when writing works again, and at the end what is left
// untold. Each warning names the reason in the system's words.
//
// Threading: a plain value; one thread uses it at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace fuelcard::watch {

struct LossReport {
  std::string what;  // "history file /x/h.jsonl"
  std::chrono::steady_clock::duration quiet_time = std::chrono::minutes(1);

  long long lost = 0;    // all lines lost so far
  long long untold = 0;  // lost since the last warning
  std::string reason;    // of the last failure
  bool failing = false;
  std::optional<std::chrono::steady_clock::time_point> last_warning;
};

// `lines` lines were lost at `now` for `reason`: the warning to give, if it is time for one.
std::optional<std::string> report_loss(LossReport& report,
                                       std::chrono::steady_clock::time_point now, long long lines,
                                       std::string_view reason);
// A write worked: the warning that says so after failures.
std::optional<std::string> report_success(LossReport& report);
// The end: lines lost since the last warning, if any.
std::optional<std::string> report_end(LossReport& report);

}  // namespace fuelcard::watch
