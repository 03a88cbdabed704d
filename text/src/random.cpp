// The per-thread random generator and its process-wide seed counter.
//
// Threading: the generator state is thread_local; the seed counter is atomic.
#include "text/random.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "text/clock.h"

namespace fuelcard {
namespace {

thread_local std::uint32_t random_state = 1;
std::atomic<std::uint32_t> seed_counter{0};

}  // namespace

void seed_random() {
  const std::uint32_t ticks = uptime_ms();
  std::uint32_t counter = seed_counter.load(std::memory_order_relaxed);
  std::uint32_t seed = 0;
  // Reading the counter and moving it on is one atomic step, so two threads
  // in the same millisecond never take the same counter value.
  do {
    seed = ticks + counter;
  } while (!seed_counter.compare_exchange_weak(counter, counter + (seed & 0xFFU) + 100U,
                                               std::memory_order_relaxed));
  random_state = seed;
}

std::int32_t random_int(std::int32_t low, std::int32_t high) {
  low = std::max(low, 0);
  high = std::max(high, 0);
  if (low > high) {
    std::swap(low, high);
  }
  if (low == high) {
    return low;
  }
  const std::int32_t range = std::min(high - low, 2147483646);
  random_state = random_state * 214013U + 2531011U;
  const auto r = static_cast<std::int32_t>((random_state >> 16) & 0x7FFFU);
  return low + r % (range + 1);
}

}  // namespace fuelcard
