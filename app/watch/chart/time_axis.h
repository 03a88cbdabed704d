// The chart's time axis: a span widened to whole ticks of a round step (1 s,
// 5 min, 1 h, 1 d, ...) in local time, so the labels read 15:00, 15:10, ...
// rather than wherever the history happened to begin.
//
// Threading: plain functions on values.
#pragma once

#include <cstdint>

namespace fuelcard {

struct TimeAxis {
  std::int64_t start_ms = 0;  // ms since the epoch, on a tick
  std::int64_t end_ms = 0;    // on a tick, after start_ms
  std::int64_t step_ms = 0;   // between two ticks
  int intervals = 0;          // (end - start) / step
};

// The axis holding [first_ms, last_ms] with the smallest round step that
// needs at most `max_intervals` intervals (at least 1). Ticks fall on whole
// steps of local time, `local_offset_ms` ahead of UTC.
TimeAxis round_time_axis(std::int64_t first_ms, std::int64_t last_ms, int max_intervals,
                         std::int64_t local_offset_ms);

}  // namespace fuelcard
