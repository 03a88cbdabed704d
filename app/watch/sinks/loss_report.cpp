// The warnings of lost lines.
#include "sinks/loss_report.h"

namespace fuelcard::watch {
namespace {

std::string lines_text(long long lines) {
  return std::to_string(lines) + (lines == 1 ? " line" : " lines");
}

// "history file F: 3 lines lost: No space left on device", and told.
std::string tell(LossReport& report, bool first) {
  std::string line = report.what + ": " + std::to_string(report.untold) + (first ? "" : " more") +
                     (report.untold == 1 ? " line" : " lines") + " lost: " + report.reason;
  report.untold = 0;
  return line;
}

}  // namespace

std::optional<std::string> report_loss(LossReport& report,
                                       std::chrono::steady_clock::time_point now, long long lines,
                                       std::string_view reason) {
  report.lost += lines;
  report.untold += lines;
  report.reason = std::string(reason);
  report.failing = true;
  if (report.last_warning && now - *report.last_warning < report.quiet_time) return std::nullopt;
  const bool first = !report.last_warning;
  report.last_warning = now;
  return tell(report, first);
}

std::optional<std::string> report_success(LossReport& report) {
  if (!report.failing) return std::nullopt;
  report.failing = false;
  std::string line = report.what + " is written again";
  if (report.untold > 0) {
    line += "; " + std::to_string(report.untold) + " more" +
            (report.untold == 1 ? " line was" : " lines were") + " lost: " + report.reason;
  }
  line += "; " + lines_text(report.lost) + " lost in all";
  report.untold = 0;
  return line;
}

std::optional<std::string> report_end(LossReport& report) {
  if (report.untold == 0) return std::nullopt;
  return tell(report, false);
}

}  // namespace fuelcard::watch
