// The libcurl object when an allocation fails inside one of its callbacks:
// the transfer ends, the exchange fails like any other failure, and the
// object stays usable; with the program's out-of-memory rule installed the
// process ends with -1 instead.
//
// This binary replaces the global operator new so that a test can make large
// allocations fail: a real allocation failure cannot be brought about on
// demand. Like the standard one, it calls the installed new handler before
// it throws.
//
// Threading: the switch is per thread, so the server's threads, which answer
// on their own, never see a failure; the object's callbacks run on the
// thread that calls Send.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "test_support/recording_server.h"
#include "text/process.h"
#include "web/web_request.h"

namespace {

// Allocations of at least this many bytes on this thread fail; 0 lets
// everything through.
thread_local std::size_t failing_size = 0;

void* allocate(std::size_t size) {
  const std::size_t limit = failing_size;
  if (limit == 0 || size < limit) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  }
  if (const std::new_handler handler = std::get_new_handler()) {
    handler();  // the program's rule ends the process here
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace fuelcard {
namespace {

using test_support::RecordingServer;
using test_support::Reply;

constexpr std::size_t limit = 64 << 10;

// Answers: a body past the limit, a header line past it, or a small body.
Reply answer(const test_support::RecordedRequest& request) {
  const std::string target = request.target();
  if (target == "/big-body") return Reply{200, std::string(4 * limit, 'b')};
  if (target == "/big-header") return Reply{200, "ok", {}, {"X-Big: " + std::string(limit, 'h')}};
  return Reply{200, "ok"};
}

Variant call(const ObjectHandle& object, std::string_view member,
             std::initializer_list<Variant> args = {}) {
  return invoke(object, member, InvokeKind::method, args);
}

TEST(CurlAllocation, FailureInACallbackFailsTheExchangeOnly) {
  init_web_platform();
  RecordingServer server(answer);
  const ObjectHandle object = native_platform().create_object(request_prog_id);
  ASSERT_TRUE(object);
  for (const char* path : {"/big-body", "/big-header"}) {
    SCOPED_TRACE(path);
    call(object, "Open", {Text("GET"), Text(server.url(path))});
    failing_size = limit;
    call(object, "Send");
    failing_size = 0;
    EXPECT_EQ(call(object, "Status"), Variant());
    EXPECT_EQ(call(object, "ResponseBody"), Variant());

    // The same object goes on as before.
    call(object, "Open", {Text("GET"), Text(server.url("/small"))});
    call(object, "Send");
    EXPECT_EQ(call(object, "Status"), Variant(std::int32_t{200}));
  }
}

#ifdef _WIN32
constexpr int out_of_memory_exit_code = -1;
#else
constexpr int out_of_memory_exit_code = 255;  // -1 as the low byte of the wait status
#endif

TEST(CurlAllocationDeathTest, OutOfMemoryRuleStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init_web_platform();
        RecordingServer server(answer);
        exit_on_out_of_memory();
        WebRequestArgs args;
        args.url = server.url("/big-body");
        failing_size = limit;
        web_request(args);
        std::exit(0);
      },
      testing::ExitedWithCode(out_of_memory_exit_code), "");
}

// A shop's claimed length alone never makes the object reserve far beyond
// what it has sent: with the out-of-memory rule installed, a reservation for
// the claimed terabyte would end the process.
TEST(CurlAllocationDeathTest, ClaimedLengthReservesOnlyWhatTheBytesShow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init_web_platform();
        RecordingServer server([](const auto&) {
          return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n" +
                              std::string(20 << 20, 'x')};
        });
        exit_on_out_of_memory();
        WebRequestArgs args;
        args.url = server.url("/");
        failing_size = 64 << 20;
        web_request(args);  // ends when the shop hangs up, short of its claim
        std::exit(args.status_code);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fuelcard
