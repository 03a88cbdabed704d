#include "chart/time_axis.h"

#include <algorithm>
#include <array>

namespace fuelcard {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr std::int64_t second = 1000, minute = 60 * second, hour = 60 * minute, day = 24 * hour;
constexpr std::array<std::int64_t, 24> round_steps = {
    second,  2 * second, 5 * second, 10 * second, 15 * second, 30 * second,
    minute,  2 * minute, 5 * minute, 10 * minute, 15 * minute, 30 * minute,
    hour,    2 * hour,   3 * hour,   6 * hour,    12 * hour,   day,
    2 * day, 7 * day,    14 * day,   28 * day,    91 * day,    364 * day};

}  // namespace

TimeAxis round_time_axis(std::int64_t first_ms, std::int64_t last_ms, int max_intervals,
                         std::int64_t local_offset_ms) {
  max_intervals = std::max(max_intervals, 1);
  last_ms = std::max(last_ms, first_ms + 1);
  TimeAxis axis;
  for (std::size_t i = 0;; ++i) {
    // Past the largest round step, keep doubling it.
    axis.step_ms = i < round_steps.size() ? round_steps[i]
                                          : round_steps.back() << std::min<std::size_t>(
                                                i - round_steps.size() + 1, 20);
    const std::int64_t first_tick = floor_div(first_ms + local_offset_ms, axis.step_ms);
    const std::int64_t last_tick = -floor_div(-(last_ms + local_offset_ms), axis.step_ms);
    if (last_tick - first_tick <= max_intervals || i >= round_steps.size() + 20) {
      axis.start_ms = first_tick * axis.step_ms - local_offset_ms;
      axis.end_ms = last_tick * axis.step_ms - local_offset_ms;
      axis.intervals = static_cast<int>(last_tick - first_tick);
      return axis;
    }
  }
}

}  // namespace fuelcard
