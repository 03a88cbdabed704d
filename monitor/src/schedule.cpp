// The per-item rhythm and back-off of the watcher.
#include "monitor/schedule.h"

#include <algorithm>

namespace fuelcard {

using std::chrono::milliseconds;

bool needs_backoff(const CheckResult& result) {
  return result.outcome == Outcome::no_answer || result.status == 429 ||
         (result.status >= 500 && result.status <= 599);
}

milliseconds backoff_wait(milliseconds period, int k, double jitter, milliseconds longest) {
  milliseconds wait = period;
  for (int i = 0; i < k && wait < longest; ++i) wait *= 2;
  wait = std::max(std::min(wait, longest), period);
  jitter = std::clamp(jitter, -0.1, 0.1);
  const auto scaled =
      milliseconds(static_cast<long long>(static_cast<double>(wait.count()) * (1.0 + jitter)));
  return std::max(scaled, period);
}

ItemSchedule::ItemSchedule(ScheduleClock::time_point origin, milliseconds period,
                           milliseconds longest_backoff)
    : origin_(origin),
      period_(period),
      longest_backoff_(longest_backoff),
      next_due_(origin),
      started_due_(origin) {}

long long ItemSchedule::skipped_while_running(ScheduleClock::time_point now) const {
  if (!in_flight_ || now <= started_due_) return 0;
  const auto first_tick = origin_ + ((started_due_ - origin_) / period_ + 1) * period_;
  if (now < first_tick) return 0;
  return (now - first_tick) / period_ + 1;
}

void ItemSchedule::start() {
  in_flight_ = true;
  started_due_ = next_due_;
}

CheckEnd ItemSchedule::finish(ScheduleClock::time_point now, const CheckResult& result,
                              double jitter) {
  in_flight_ = false;
  CheckEnd end;
  if (needs_backoff(result)) {
    ++failures_in_row_;
    end.backoff_started = failures_in_row_ == 1;
    if (result.retry_after) {
      // Never sooner than the period: a Retry-After of 0 must not turn the
      // watcher into a loop of requests.
      end.wait = std::max<milliseconds>(*result.retry_after, period_);
      end.by_retry_after = true;
    } else {
      end.wait = backoff_wait(period_, failures_in_row_, jitter, longest_backoff_);
    }
    next_due_ = now + *end.wait;
    return end;
  }
  failures_in_row_ = 0;
  // The first tick of the rhythm after this check's due time; ticks that
  // passed while it ran are skipped.
  const auto since_origin = started_due_ - origin_;
  const auto ticks = since_origin / period_ + 1;
  auto next = origin_ + ticks * period_;
  if (next < now) {
    const auto behind = (now - next + period_ - ScheduleClock::duration(1)) / period_;
    skipped_ += behind;
    next += behind * period_;
  }
  next_due_ = next;
  return end;
}

}  // namespace fuelcard
