// The summary line at the end of a watch: what was checked, what failed,
// what changed and how long something was in stock.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace fuelcard::watch {

struct Totals {
  long long checks = 0, no_answer = 0, http_error = 0, no_figure = 0, changes = 0, skipped = 0;
  bool ever_in_stock = false;             // some item was in stock at some check
  std::chrono::milliseconds in_stock{0};  // summed over the items, until watching stopped
};

// "fuelcard-watch: 12 checks, 3 failures (no_answer 1, http_error 2,
// no_figure 0), 4 changes, 0 skipped, in stock 8.0 s\n" ("never in stock"
// when no item was), each of `more` (from the sinks) after a comma.
std::string summary_line(const Totals& totals, const std::vector<std::string>& more = {});

}  // namespace fuelcard::watch
