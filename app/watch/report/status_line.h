// The status line on a terminal stderr: per item its stock, a sparkline of
// its last checks, its checks and failures, then the time of the last check.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuelcard::watch {

inline constexpr std::size_t sparkline_length = 16;

// One item as the status line shows it.
struct ItemStatus {
  std::string name;                              // UTF-8; made safe when drawn
  std::optional<long long> stock;                // the last known stock
  std::vector<std::optional<long long>> recent;  // stock per check, oldest first
  long long checks = 0;
  long long failures = 0;
};

// ▁▂▃▄▅▆▇█ scaled to the largest count shown, for any count a long long
// holds; a check without a count is a space.
std::string sparkline(const std::vector<std::optional<long long>>& recent);

// One line that fits `columns` (cut by characters with "…", never
// mid-sequence): each item, then "last " and `last_check`.
std::string status_line(const std::vector<ItemStatus>& items, std::string_view last_check,
                        int columns);

}  // namespace fuelcard::watch
