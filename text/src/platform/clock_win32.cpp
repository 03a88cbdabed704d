// uptime_ms on Windows: the system's tick count, which wraps after 49.7 days
// just as the contract says.
//
// Threading: any thread.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "text/clock.h"

namespace fuelcard {

std::uint32_t uptime_ms() { return static_cast<std::uint32_t>(GetTickCount()); }

}  // namespace fuelcard
