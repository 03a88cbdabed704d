// The watcher's metrics in the Prometheus text format 0.0.4 (GET /metrics):
// each item's stock and state from the snapshot board, the checks and their
// durations counted from the engine's events, and the push sinks' results,
// which they report through a PushCounter. Labels carry names and fixed
// words only: no error text, no figure.
//
// Threading: MetricCounts' members may be called from any thread at once;
// the functions are plain functions over values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/event.h"
#include "engine/status_snapshot.h"

namespace fuelcard::watch::serve {

enum class PushResult { delivered, failed, dropped };
// "delivered", "failed", "dropped".
std::string_view push_result_name(PushResult result);

// What a push sink calls once for each push it finished or gave up: the
// target's kind ("ntfy", "webhook", ...) and how it went. Any thread; cheap.
using PushCounter = std::function<void(std::string_view target, PushResult result)>;

// Upper bounds of the check duration histogram's buckets, in seconds.
inline constexpr std::array<double, 11> check_duration_buckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5,
                                                                  5,    10,  15,   30,  60};
inline constexpr std::size_t outcome_count = 5;  // the members of Outcome

struct MetricValues {
  // checks[item index][outcome]: the checks counted so far.
  std::vector<std::array<std::uint64_t, outcome_count>> checks;
  // Non-cumulative bucket counts, the last one for what lies above them all.
  std::array<std::uint64_t, check_duration_buckets.size() + 1> duration_buckets{};
  double duration_sum_seconds = 0;
  std::uint64_t duration_count = 0;
  std::map<std::pair<std::string, std::string>, std::uint64_t> pushes;  // (target, result)
};

class MetricCounts {
 public:
  // Counts a check event; other kinds are not checks of their own.
  void count_event(const Event& event);
  void count_push(std::string_view target, PushResult result);
  MetricValues read() const;

 private:
  mutable std::mutex mutex_;
  MetricValues values_;
};

// A label value as the format writes it: backslash, double quote and line
// feed escaped, anything that is not UTF-8 replaced.
std::string escape_label_value(std::string_view value);

// The whole exposition, one HELP and TYPE pair a family.
std::string render_metrics(const StatusSnapshot& snapshot, const MetricValues& values,
                           std::string_view version);

}  // namespace fuelcard::watch::serve
