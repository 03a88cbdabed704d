// The status line and its sparkline.
#include "report/status_line.h"

#include <algorithm>

#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

// The smallest k in 0..7 with 7 * stock <= k * top (0 <= stock <= top), the
// bar of a count, in whole numbers without overflow: stock * 7 would not fit
// a long long for the counts near its top, and a shop may send any count.
int bar_level(long long stock, long long top) {
  if (top <= 0 || stock <= 0) return 0;
  const long long whole = top / 7, rest_of_top = top % 7;  // top = 7 * whole + rest_of_top
  for (int k = 0; k < 7; ++k) {
    // 7 * stock <= k * top  <=>  7 * (stock - k * whole) <= k * rest_of_top
    const long long rest = stock - k * whole;
    if (rest <= 0 || (rest <= 6 && 7 * rest <= k * rest_of_top)) return k;
  }
  return 7;
}

}  // namespace

std::string sparkline(const std::vector<std::optional<long long>>& recent) {
  static constexpr std::string_view bars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  long long top = 0;
  for (const auto& stock : recent) {
    if (stock) top = std::max(top, *stock);
  }
  std::string line;
  for (const auto& stock : recent) {
    if (!stock) {
      line += ' ';
      continue;
    }
    const int level = bar_level(*stock, top);
    line += bars[level];
  }
  return line;
}

std::string status_line(const std::vector<ItemStatus>& items, std::string_view last_check,
                        int columns) {
  std::string line;
  for (const auto& item : items) {
    if (!line.empty()) line += " | ";
    line += utf8::safe(item.name) + " " +
            (item.stock ? std::to_string(*item.stock) : std::string("-")) + " " +
            sparkline(item.recent) + " " + std::to_string(item.checks) + "/" +
            std::to_string(item.failures);
  }
  line += " | last ";
  line += utf8::safe(last_check);
  // One column stays free: a line that fills the terminal would wrap.
  return utf8::shorten_to_columns(line, static_cast<std::size_t>(std::max(columns - 1, 0)));
}

}  // namespace fuelcard::watch
