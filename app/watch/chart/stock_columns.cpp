#include "chart/stock_columns.h"

#include <algorithm>

namespace fuelcard {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

StockColumn column_of(std::int64_t time_ms, StockState state) {
  StockColumn column;
  column.first_ms = column.last_ms = time_ms;
  column.first = column.last = state;
  column.has_stock = state.kind == StockKind::stock;
  column.min_stock = column.max_stock = state.stock;
  column.has_failure = state.kind == StockKind::failed;
  return column;
}

// Folds `from` into `into`. On equal times the state added later wins as the
// last one, as a later line of the file does.
void merge_column(StockColumn& into, const StockColumn& from) {
  if (from.first_ms < into.first_ms) {
    into.first_ms = from.first_ms;
    into.first = from.first;
  }
  if (from.last_ms >= into.last_ms) {
    into.last_ms = from.last_ms;
    into.last = from.last;
  }
  if (from.has_stock) {
    into.min_stock = into.has_stock ? std::min(into.min_stock, from.min_stock) : from.min_stock;
    into.max_stock = into.has_stock ? std::max(into.max_stock, from.max_stock) : from.max_stock;
    into.has_stock = true;
  }
  into.has_failure = into.has_failure || from.has_failure;
}

// Builds the step line one state change at a time.
struct StepBuilder {
  StockSteps steps;
  bool in_run = false;
  bool level_known = false;
  std::int64_t level = 0;

  void point(std::int64_t time_ms, std::int64_t value) {
    auto& run = steps.runs.back();
    const std::pair<std::int64_t, std::int64_t> p{time_ms, value};
    if (run.empty() || run.back() != p) run.push_back(p);
  }
  void to_stock(std::int64_t time_ms, std::int64_t value) {
    if (in_run) {
      if (value != level) {
        point(time_ms, level);
        point(time_ms, value);
      }
    } else {
      steps.runs.emplace_back();
      point(time_ms, value);
      in_run = true;
    }
    level = value;
    level_known = true;
    steps.min_stock = std::min(steps.min_stock, value);
    steps.max_stock = std::max(steps.max_stock, value);
  }
  void mark_failure(std::int64_t time_ms) {
    const std::pair<std::int64_t, std::int64_t> mark{time_ms, level_known ? level : 0};
    if (steps.failures.empty() || steps.failures.back() != mark) steps.failures.push_back(mark);
  }
  void end_run(std::int64_t time_ms) {
    if (in_run) {
      point(time_ms, level);
      in_run = false;
    }
  }
  void to_state(std::int64_t time_ms, StockState state) {
    switch (state.kind) {
      case StockKind::stock:
        to_stock(time_ms, state.stock);
        break;
      case StockKind::failed:
        end_run(time_ms);
        mark_failure(time_ms);
        break;
      case StockKind::unwatched:
        end_run(time_ms);
        break;
    }
  }
  void finish(std::int64_t end_ms) {
    if (in_run) point(std::max(end_ms, steps.runs.back().back().first), level);
  }
};

}  // namespace

void StockColumns::add(std::int64_t time_ms, StockState state) {
  std::int64_t index = floor_div(time_ms, width_ms);
  if (last_column != nullptr && index == last_index) {
    merge_column(*last_column, column_of(time_ms, state));
    return;
  }
  if (!by_index.empty()) {
    auto span = [&] {
      return std::max(by_index.rbegin()->first, index) - std::min(by_index.begin()->first, index);
    };
    while (span() >= capacity) {
      // Twice as wide: column i of the old width lies in column floor(i / 2).
      width_ms *= 2;
      std::map<std::int64_t, StockColumn> merged;
      for (const auto& [old_index, column] : by_index) {
        auto [it, inserted] = merged.try_emplace(floor_div(old_index, 2), column);
        if (!inserted) merge_column(it->second, column);
      }
      by_index = std::move(merged);
      index = floor_div(time_ms, width_ms);
    }
  }
  auto [it, inserted] = by_index.try_emplace(index, column_of(time_ms, state));
  if (!inserted) merge_column(it->second, column_of(time_ms, state));
  last_index = index;
  last_column = &it->second;
}

std::vector<StockColumn> StockColumns::columns() const {
  std::vector<StockColumn> out;
  out.reserve(by_index.size());
  for (const auto& entry : by_index) out.push_back(entry.second);
  return out;
}

StockSteps stock_steps(const std::vector<StockColumn>& columns, std::optional<StockState> before,
                       std::int64_t start_ms, std::int64_t end_ms) {
  StepBuilder builder;
  if (before) builder.to_state(start_ms, *before);
  for (const StockColumn& column : columns) {
    builder.to_state(column.first_ms, column.first);
    const std::int64_t mid_ms = column.first_ms + (column.last_ms - column.first_ms) / 2;
    if (column.has_stock) {
      // The column's extremes as one vertical stroke, ending at the level the
      // column ends with.
      builder.to_stock(mid_ms, column.min_stock);
      builder.to_stock(mid_ms, column.max_stock);
      if (column.last.kind == StockKind::stock) builder.to_stock(mid_ms, column.last.stock);
    }
    if (column.has_failure && column.first.kind != StockKind::failed &&
        column.last.kind != StockKind::failed)
      builder.mark_failure(mid_ms);
    builder.to_state(column.last_ms, column.last);
  }
  builder.finish(end_ms);
  return std::move(builder.steps);
}

}  // namespace fuelcard
