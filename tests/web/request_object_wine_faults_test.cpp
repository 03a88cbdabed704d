// Where Wine's request object is known to differ from the Windows one. Each
// test states what the Windows object does and skips, naming the fault, when
// Wine does otherwise; it fails only if the object does something else again.
//
// Threading: the test thread only.
#include <gtest/gtest.h>

#include <chrono>

#include "test_support/request_object_cases.h"
#include "web/web_request.h"

namespace fuelcard {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::as_string;
using test_support::conformance_shop;

// Windows ends the exchange at the receive time-out (1 s here); Wine's
// object waits for the answer, which comes after 2 s.
TEST(WineFaults, ReceiveTimeOutEndsTheExchange) {
  WebRequestArgs args;
  args.url = conformance_shop().url("/late");
  args.timeout_seconds = 1;
  const auto start = Clock::now();
  const Bytes body = web_request(args);
  const auto elapsed = Clock::now() - start;
  if (args.status_code == 200) {
    EXPECT_EQ(as_string(body), "late");
    GTEST_SKIP() << "Wine's object ignores the receive time-out";
  }
  EXPECT_EQ(args.status_code, 0);
  EXPECT_LT(elapsed, std::chrono::milliseconds(1800));
}

// Windows follows a 303 after a POST with a GET to the new place.
TEST(WineFaults, SeeOtherAfterPostFetchesWithGet) {
  WebRequestArgs args;
  args.url = conformance_shop().url("/see-other");
  args.method = 1;
  args.post_text = "x=1";
  const Bytes body = web_request(args);
  const auto echoed = test_support::echoed_request(body);
  if (args.status_code == 303) GTEST_SKIP() << "Wine's object does not follow a 303 after a POST";
  EXPECT_EQ(args.status_code, 200);
  EXPECT_EQ(echoed.request_line, "GET /echo HTTP/1.1");
}

// Windows leaves the status line out of GetAllResponseHeaders; Wine's
// object puts it first.
TEST(WineFaults, HeaderBlockWithoutStatusLine) {
  WebRequestArgs args;
  args.url = conformance_shop().url("/echo");
  web_request(args);
  ASSERT_EQ(args.status_code, 200);
  if (args.response_headers.starts_with("HTTP/1.1 200 ")) {
    GTEST_SKIP() << "Wine's object keeps the status line in the header block";
  }
  EXPECT_EQ(test_support::count_of(args.response_headers, "HTTP/"), 0) << args.response_headers;
}

}  // namespace
}  // namespace fuelcard
