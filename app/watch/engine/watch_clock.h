// The engine's sense of time: the steady clock its schedules run on, the
// wall-clock time its events are stamped with, and the waiting between
// checks. Programs use the system's clocks; tests pass a clock they move by
// hand, so that a whole watch runs in-process without sleeping.
//
// Threading: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "monitor/schedule.h"
#include "monitor/watch_record.h"

namespace fuelcard::watch {

class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual ScheduleClock::time_point now() const = 0;
  // The wall-clock time with the local offset in effect.
  virtual LocalTime local_now() const = 0;
  // With `lock` (a lock of the mutex `wake` is used with) held: returns once
  // `ready()` is true (checked whenever `wake` is notified) or, with a `due`,
  // once the clock has reached it.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    std::optional<ScheduleClock::time_point> due,
                    const std::function<bool()>& ready) = 0;
};

// The steady clock, the system's wall clock and local offset.
class SystemClock final : public WatchClock {
 public:
  ScheduleClock::time_point now() const override;
  LocalTime local_now() const override;
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
            std::optional<ScheduleClock::time_point> due,
            const std::function<bool()>& ready) override;
};

}  // namespace fuelcard::watch
