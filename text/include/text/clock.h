// The system's uptime clock, read from the operating system (one source file
// per platform, picked by the build).
//
// Threading: any thread.
#pragma once

#include <cstdint>

namespace fuelcard {

// Milliseconds since the system started, modulo 2^32. Two calls a second
// apart give values about 1000 apart (less once in 49.7 days, at the wrap).
std::uint32_t uptime_ms();

}  // namespace fuelcard
