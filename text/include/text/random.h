// Pseudo-random numbers from a small generator kept per thread.
//
// Threading: each thread has its own generator state; the seed counter that
// keeps seeds apart is process-wide and moved on atomically.
#pragma once

#include <cstdint>

namespace fuelcard {

// Seeds the calling thread's generator with uptime_ms() plus the process-wide
// counter, which each call moves on by (seed & 0xFF) + 100 in one atomic step,
// so calls in the same millisecond, on any threads, get different seeds.
// Two threads that seed in the same millisecond draw different numbers.
void seed_random();
// low + r % (high - low + 1) with r in 0..32767 from the thread's generator;
// negative bounds count as 0, swapped bounds are put in order, equal bounds
// give low without advancing the generator.
// random_int(5, 1) gives one of 1..5; random_int(-3, 0) gives 0.
std::int32_t random_int(std::int32_t low, std::int32_t high);

}  // namespace fuelcard
