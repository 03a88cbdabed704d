// The system's clocks for the engine.
#include "engine/watch_clock.h"

#include "platform/platform.h"

namespace fuelcard::watch {

ScheduleClock::time_point SystemClock::now() const { return ScheduleClock::now(); }

LocalTime SystemClock::local_now() const { return local_time_now(); }

void SystemClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       std::optional<ScheduleClock::time_point> due,
                       const std::function<bool()>& ready) {
  if (due) {
    wake.wait_until(lock, *due, ready);
  } else {
    wake.wait(lock, ready);
  }
}

}  // namespace fuelcard::watch
