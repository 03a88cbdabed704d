// Reads watcher history files for a chart: streams each file in fixed-size
// chunks, parses each line and folds it into its item's stock columns at once,
// so memory depends on the number of items and columns, never on the number of
// lines. A session line (a watcher started or stopped) makes each of its items
// unwatched from its time until that item's next check. Lines that do not
// parse are skipped and counted.
//
// Threading: plain functions; the result belongs to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chart/stock_columns.h"

namespace fuelcard {

// Which lines go into the chart.
struct HistorySelection {
  std::vector<std::string> items;        // item names; empty means every item
  std::optional<std::int64_t> start_ms;  // lines before it only give the state at the start
  std::optional<std::int64_t> end_ms;    // lines after it are left out
  std::int64_t columns = 1200;           // columns per item
  std::size_t max_items = 64;            // items beyond these (with no names given) are left out
};

struct ItemHistory {
  explicit ItemHistory(std::string name, std::int64_t columns)
      : name(std::move(name)), columns(columns) {}
  std::string name;
  StockColumns columns;
  // Check lines read into the columns or `before`; an item only named by
  // session lines has none and nothing to draw.
  std::uint64_t checks = 0;
  // The latest state before the selection's start, with its time.
  std::optional<std::pair<std::int64_t, StockState>> before;
};

struct HistoryRead {
  // Named ones in the order named, else in order of appearance in any line.
  std::vector<ItemHistory> items;
  std::uint64_t lines = 0;    // lines that parsed and were chosen (per item of a session line)
  std::uint64_t skipped = 0;  // lines that did not parse
  std::string first_skipped;  // "FILE:LINE" of the first of them
  std::uint64_t left_out_items = 0;  // lines of items past max_items
  std::string error;                 // set when a file cannot be read; nothing else is valid then
};

// Reads every file in order into one result.
HistoryRead read_history(const std::vector<std::string>& paths, const HistorySelection& selection);

// Parses every line of one file and keeps nothing: the parse alone, to compare
// the chart's cost against (with `json_parser_only`, every line through the
// JSON parser, no quick scan). Returns the number of lines that parsed, or -1.
std::int64_t parse_history_file(const std::string& path, bool json_parser_only = false);

}  // namespace fuelcard
