// The summary line.
#include "report/summary.h"

#include "report/check_text.h"

namespace fuelcard::watch {
namespace {

// "1 check", "0 checks", "2 checks".
std::string counted(long long count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string summary_line(const Totals& totals, const std::vector<std::string>& more) {
  const long long failures = totals.no_answer + totals.http_error + totals.no_figure;
  std::string line =
      "fuelcard-watch: " + counted(totals.checks, "check", "checks") + ", " +
      counted(failures, "failure", "failures") + " (no_answer " + std::to_string(totals.no_answer) +
      ", http_error " + std::to_string(totals.http_error) + ", no_figure " +
      std::to_string(totals.no_figure) + "), " + counted(totals.changes, "change", "changes") +
      ", " + std::to_string(totals.skipped) + " skipped, " +
      (totals.ever_in_stock ? "in stock " + duration_text(totals.in_stock)
                            : std::string("never in stock"));
  for (const std::string& part : more) line += ", " + part;
  return line + "\n";
}

}  // namespace fuelcard::watch
