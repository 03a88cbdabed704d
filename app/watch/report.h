// The watcher's words for people: the text line of a check, warnings, the
// status line with its sparkline and the summary at exit. Everything here is
// UTF-8 made safe for a terminal; the output thread converts it to the
// terminal's charset.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/check.h"

namespace fuelcard::watch {

// The UTF-8 text with every control character (C0, DEL, C1, line and
// paragraph separators, bidirectional overrides) and every byte that is not
// UTF-8 replaced by U+FFFD: nothing of it can move a terminal's cursor or
// change its state.
std::string terminal_safe(std::string_view utf8);

// How a check reads for people, without the time and item:
// "库存 37", "库存 \"abc\" (not a number)", "answer without a figure (HTTP 200)",
// "HTTP 500", "no answer within 15.0 s", "no answer after 2 ms".
// `figure` is the UTF-8 figure (already terminal-safe).
std::string describe_check(const CheckResult& result, const std::optional<std::string>& figure,
                           int timeout_seconds);

// "2026-12-22 15:40:01  油卡  库存 37  (was 0)\n"; `previous` is the
// description of the previous check, none for an item's first check or an
// unchanged check.
std::string text_line(std::string_view time, std::string_view item, std::string_view description,
                      const std::optional<std::string>& previous);

// "0.002 s" style durations: "2 ms" below a second, else "15.0 s".
std::string duration_text(std::chrono::milliseconds duration);

// The last checks of an item for the status line's sparkline.
struct ItemStatus {
  std::string name;
  std::optional<long long> stock;               // the last known stock
  std::deque<std::optional<long long>> recent;  // stock per check, none for no stock count
  long long checks = 0;
  long long failures = 0;
};

inline constexpr std::size_t sparkline_length = 16;

// ▁▂▃▄▅▆▇█ scaled to the largest count shown; a check without a count is a space.
std::string sparkline(const std::deque<std::optional<long long>>& recent);

// One line that fits `columns` (cut by characters, never mid-sequence):
// per item its stock, sparkline, checks and failures, then the last check time.
std::string status_line(const std::vector<ItemStatus>& items, std::string_view last_check,
                        int columns);

struct Totals {
  long long checks = 0, no_answer = 0, http_error = 0, no_figure = 0, changes = 0, skipped = 0;
  std::chrono::milliseconds in_stock{0};
};
// "fuelcard-watch: 12 checks, 3 failures (no_answer 1, http_error 2,
// no_figure 0), 4 changes, 0 skipped, in stock 8.0 s"
std::string summary_line(const Totals& totals);

}  // namespace fuelcard::watch
