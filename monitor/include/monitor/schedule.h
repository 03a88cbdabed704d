// The per-item rhythm of the watcher: checks due every period from a fixed
// origin, at most one in flight, ticks that pass while it runs skipped and
// counted, and back-off after failures (period * 2^k up to the longest
// back-off the caller sets, with +-10% jitter, or the shop's Retry-After, at
// most an hour). After a back-off
// the item rejoins its rhythm at the first tick after the backed-off check.
// The clock is whatever the caller passes in, so tests drive it by hand.
//
// Threading: an ItemSchedule is a plain value; one thread uses it at a time.
#pragma once

#include <chrono>
#include <optional>

#include "monitor/check.h"

namespace fuelcard {

using ScheduleClock = std::chrono::steady_clock;

// True when an outcome makes the item back off: no answer, 429 or a 5xx.
bool needs_backoff(const CheckResult& result);

// The back-off wait after the k-th failing check in a row (k >= 1):
// min(period * 2^k, longest), scaled by 1 + jitter (jitter in [-0.1, 0.1]);
// never less than the period, so backing off never checks more often.
std::chrono::milliseconds backoff_wait(std::chrono::milliseconds period, int k, double jitter,
                                       std::chrono::milliseconds longest);

// What ending a check did to the schedule.
struct CheckEnd {
  bool backoff_started = false;                   // the first failing check of a run
  std::optional<std::chrono::milliseconds> wait;  // set when the next check is backed off
  bool by_retry_after = false;                    // the wait is the shop's Retry-After
};

class ItemSchedule {
 public:
  // longest_backoff: the cap of a back-off wait that Retry-After does not set.
  ItemSchedule(ScheduleClock::time_point origin, std::chrono::milliseconds period,
               std::chrono::milliseconds longest_backoff);

  ScheduleClock::time_point next_due() const { return next_due_; }
  bool in_flight() const { return in_flight_; }
  long long skipped() const { return skipped_; }
  // The ticks that have passed by `now` while the running check still runs.
  long long skipped_while_running(ScheduleClock::time_point now) const;
  int failures_in_row() const { return failures_in_row_; }

  // Marks the due check as started (the caller starts it at or after next_due).
  void start();
  // Ends the running check at `now`. A good answer puts the next check on the
  // first tick after the due time of this one, skipping (and counting) ticks
  // that passed while it ran; a failure backs off from `now`. `jitter` in
  // [-0.1, 0.1] scales a back-off that is not set by Retry-After.
  CheckEnd finish(ScheduleClock::time_point now, const CheckResult& result, double jitter);

 private:
  ScheduleClock::time_point origin_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds longest_backoff_;
  ScheduleClock::time_point next_due_;
  ScheduleClock::time_point started_due_;
  bool in_flight_ = false;
  long long skipped_ = 0;
  int failures_in_row_ = 0;
};

}  // namespace fuelcard
