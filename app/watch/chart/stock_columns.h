// One item's history reduced to a bounded number of time columns while it is
// read: each column keeps the first and last state in it (by time), the lowest
// and highest stock and whether any check in it failed, so a chart drawn from
// the columns loses no spike and no failure however many lines went in. The
// column width starts at one millisecond and doubles (merging neighbours)
// whenever the states seen no longer fit, so the span need not be known
// before reading and memory stays at `capacity` columns. Columns are aligned
// to the epoch, so the result does not depend on the order of the lines.
//
// Threading: a plain value; one thread uses it at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace fuelcard {

// What was known of an item's stock from a time on.
enum class StockKind {
  stock,      // a check found it
  failed,     // a check failed: unknown
  unwatched,  // no watcher was checking it (stopped, or started and not checked yet)
};

struct StockState {
  StockKind kind = StockKind::stock;
  std::int64_t stock = 0;  // meaningful for StockKind::stock
  friend bool operator==(const StockState&, const StockState&) = default;
};

struct StockColumn {
  std::int64_t first_ms = 0;
  std::int64_t last_ms = 0;
  StockState first;
  StockState last;
  bool has_stock = false;  // whether any state in the column is a stock
  std::int64_t min_stock = 0;
  std::int64_t max_stock = 0;
  bool has_failure = false;
};

struct StockColumns {
  explicit StockColumns(std::int64_t capacity) : capacity(capacity < 2 ? 2 : capacity) {}
  // A copy would point its cached column into the other's map.
  StockColumns(const StockColumns&) = delete;
  StockColumns& operator=(const StockColumns&) = delete;
  StockColumns(StockColumns&&) = default;
  StockColumns& operator=(StockColumns&&) = default;

  // Adds the state an item took at `time_ms`; times may come in any order.
  void add(std::int64_t time_ms, StockState state);

  // The columns in time order.
  std::vector<StockColumn> columns() const;

  bool empty() const { return by_index.empty(); }

  std::int64_t capacity;
  std::int64_t width_ms = 1;
  std::map<std::int64_t, StockColumn> by_index;
  // The column the last state went to: consecutive lines mostly share one.
  std::int64_t last_index = 0;
  StockColumn* last_column = nullptr;
};

// A step line drawn from columns: runs of known stock as point lists (each a
// line with a vertical step at each change, ready for a line series), and the
// places where a check failed (at the level the line had there, or 0). A
// failure and a time unwatched both end a run; only a failure is marked.
struct StockSteps {
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> runs;  // (ms, stock)
  std::vector<std::pair<std::int64_t, std::int64_t>> failures;           // (ms, level)
  std::int64_t min_stock = 0;                                            // over the runs, and 0
  std::int64_t max_stock = 0;
};

// The step line from `start_ms` to `end_ms`: `before` is the state in effect at
// `start_ms` (the last one before the span), if any; each state holds until
// the next, the last one until `end_ms`.
StockSteps stock_steps(const std::vector<StockColumn>& columns, std::optional<StockState> before,
                       std::int64_t start_ms, std::int64_t end_ms);

}  // namespace fuelcard
