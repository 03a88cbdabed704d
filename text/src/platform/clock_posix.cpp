// uptime_ms on POSIX: the boot-time clock, which keeps counting while the
// system sleeps, where there is one; the monotonic clock otherwise.
//
// Threading: any thread.
#include <time.h>

#include "text/clock.h"

namespace fuelcard {

std::uint32_t uptime_ms() {
  timespec now{};
#ifdef CLOCK_BOOTTIME
  clock_gettime(CLOCK_BOOTTIME, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000U +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace fuelcard
