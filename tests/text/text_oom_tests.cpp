// A failed allocation ends the process with exit code -1 once the handler is
// installed, instead of throwing.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <new>

#include "text/process.h"

namespace fuelcard {
namespace {

#ifdef _WIN32
constexpr int out_of_memory_exit_code = -1;
#else
constexpr int out_of_memory_exit_code = 255;  // -1 as the low byte of the wait status
#endif

void allocate_impossible() {
  volatile std::size_t size = std::numeric_limits<std::size_t>::max() - 4096;
  void* volatile block = ::operator new(size);
  ::operator delete(block);
}

TEST(OutOfMemoryDeathTest, EndsTheProcessWithMinusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        exit_on_out_of_memory();
        allocate_impossible();
      },
      testing::ExitedWithCode(out_of_memory_exit_code), "");
}

TEST(OutOfMemoryDeathTest, WithoutTheHandlerAllocationThrows) {
  EXPECT_THROW(allocate_impossible(), std::bad_alloc);
}

}  // namespace
}  // namespace fuelcard
