// The system's request object under Wine, through the COM edge, against the
// wire_server program (its port in FUELCARD_TEST_PORT): the shared
// request-object cases, and what only this edge does on top.
//
// Threading: the test thread, and a thread of its own for the apartment
// case; each web_request holds its own apartment.
#include <gtest/gtest.h>
#include <windows.h>

#include <objbase.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "test_support/request_object_cases.h"
#include "web/web_request.h"

namespace fuelcard {

namespace {

std::string port() {
  const char* value = std::getenv("FUELCARD_TEST_PORT");
  return value != nullptr ? value : "";
}

}  // namespace

const test_support::Shop& test_support::conformance_shop() {
  static const Shop shop{[](std::string_view path) -> Text {
                           return "http://127.0.0.1:" + port() + std::string(path);
                         },
                         "http://127.0.0.1:1/nothing-listens"};
  return shop;
}

namespace {

using test_support::as_string;
using test_support::conformance_shop;
using test_support::count_of;

class ComEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(port().empty()) << "run under with_server.sh";
    platform.enter_apartment();
    object = platform.create_object(request_prog_id);
    ASSERT_TRUE(object);
  }
  void TearDown() override {
    object.reset();
    platform.leave_apartment();
  }
  Variant call(std::string_view member, std::initializer_list<Variant> args = {}) {
    return invoke(object, member, InvokeKind::method, args);
  }
  const AutomationPlatform& platform = native_platform();
  ObjectHandle object;
};

TEST(ComPlatform, OnlyTheRequestObjectIsMadeItsProgIdInAnyCase) {
  const AutomationPlatform& platform = native_platform();
  platform.enter_apartment();
  EXPECT_TRUE(platform.create_object(request_prog_id));
  EXPECT_TRUE(platform.create_object("winhttp.winhttprequest.5.1"));
  EXPECT_FALSE(platform.create_object("No.Such.Object.1"));
  platform.leave_apartment();
}

// The object has no SetProxyCredentials; it is carried onto SetCredentials,
// which the object takes only after Open. Flag 0 (for the server) lets the
// loopback server see the credentials arrive.
TEST_F(ComEdge, ProxyCredentialsBecomeCredentialsBeforeOrAfterOpen) {
  struct Row {
    const char* name;
    bool before_open;
    bool after_open;
    std::int32_t status;
  };
  for (const Row& row : {Row{"before_open", true, false, 200}, Row{"after_open", false, true, 200},
                         Row{"none", false, false, 401}}) {
    SCOPED_TRACE(row.name);
    object = platform.create_object(request_prog_id);
    const auto credentials = [&] {
      call("SetProxyCredentials", {Text("user"), Text("pw"), std::int32_t{0}});
    };
    if (row.before_open) credentials();
    call("Open", {Text("GET"), conformance_shop().url("/auth"), false});
    if (row.after_open) credentials();
    call("Send", {Text()});
    EXPECT_EQ(invoke(object, "Status", InvokeKind::property_get), Variant(row.status));
    if (row.status == 200) {
      const Variant body = invoke(object, "ResponseBody", InvokeKind::property_get);
      ASSERT_TRUE(std::holds_alternative<Bytes>(body));
      EXPECT_EQ(count_of(as_string(std::get<Bytes>(body)), "Authorization: Basic dXNlcjpwdw==\r\n"),
                1);
    }
  }
}

// A refused proxy or credentials make Send fail without a request until an
// accepted call replaces them.
TEST_F(ComEdge, RefusedProxyOrCredentialsFailSendUntilReplaced) {
  struct Row {
    const char* name;
    std::vector<Variant> proxy;        // SetProxy's arguments, empty: not called
    std::vector<Variant> credentials;  // SetProxyCredentials', empty: not called
  };
  const Row rows[] = {
      {"proxy_with_line_end", {std::int32_t{2}, Text("127.0.0.1:1\r\nX: 1")}, {}},
      {"proxy_setting_refused_by_the_object", {std::int32_t{7}, Text("127.0.0.1:1")}, {}},
      {"user_with_line_end", {}, {Text("bob\r\nX: 1"), Text("pw"), std::int32_t{0}}},
      {"credentials_missing_flag", {}, {Text("bob"), Text("pw")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    object = platform.create_object(request_prog_id);
    if (!row.proxy.empty()) object->invoke("SetProxy", InvokeKind::method, row.proxy);
    if (!row.credentials.empty()) {
      object->invoke("SetProxyCredentials", InvokeKind::method, row.credentials);
    }
    call("Open", {Text("GET"), conformance_shop().url("/status/201"), false});
    call("Send", {Text()});
    EXPECT_EQ(invoke(object, "Status", InvokeKind::property_get), Variant());
    call("SetProxy", {std::int32_t{1}});
    call("SetProxyCredentials", {Text("bob"), Text("pw"), std::int32_t{0}});
    call("Send", {Text()});
    EXPECT_EQ(invoke(object, "Status", InvokeKind::property_get), Variant(std::int32_t{201}));
  }
}

// Whatever trickles in, a Send ends within the sum of the four time-outs
// (rounded up to whole seconds: 1 s here), though each piece comes well
// inside any single one of them.
TEST_F(ComEdge, SlowDripEndsWithinTheSumOfTheTimeOuts) {
  for (const char* path : {"/drip", "/interim"}) {
    SCOPED_TRACE(path);
    object = platform.create_object(request_prog_id);
    const std::int32_t each = 200;
    call("SetTimeouts", {each, each, each, each});
    call("Open", {Text("GET"), conformance_shop().url(path), false});
    const auto start = std::chrono::steady_clock::now();
    call("Send", {Text()});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(invoke(object, "Status", InvokeKind::property_get), Variant());
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000 + 3000));  // the drip goes on for 10 s
  }
}

TEST_F(ComEdge, HandedInObjectStaysTheCallersAndUsable) {
  for (int round = 0; round < 2; ++round) {
    WebRequestArgs args;
    args.url = conformance_shop().url("/status/418");
    args.request_object = object;
    web_request(args);
    EXPECT_EQ(args.status_code, 418) << round;
  }
  EXPECT_EQ(object.use_count(), 1);
  EXPECT_EQ(invoke(object, "status", InvokeKind::property_get), Variant(std::int32_t{418}));
  EXPECT_EQ(call("NoSuchMember"), Variant());
}

// An object kept after an exchange it gave up on at its deadline answers its
// next exchanges, with the time-outs it was given before.
TEST_F(ComEdge, KeptObjectAnswersAfterAnAbortedExchange) {
  for (const char* path : {"/drip", "/interim"}) {
    SCOPED_TRACE(path);
    object = platform.create_object(request_prog_id);
    const std::int32_t each = 200;
    call("SetTimeouts", {each, each, each, each});
    call("Open", {Text("GET"), conformance_shop().url(path), false});
    call("Send", {Text()});
    ASSERT_EQ(invoke(object, "Status", InvokeKind::property_get), Variant());
    for (int round = 0; round < 2; ++round) {
      WebRequestArgs args;
      args.url = conformance_shop().url("/status/418");
      args.request_object = object;
      args.timeout_seconds = -1;  // leaves the object's own
      web_request(args);
      EXPECT_EQ(args.status_code, 418) << round;
    }
    call("Open", {Text("GET"), conformance_shop().url(path), false});
    const auto start = std::chrono::steady_clock::now();
    call("Send", {Text()});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000 + 3000));
  }
}

// A body limit cuts the body handed on, the status and header block as
// they are; a body within the limit comes whole.
TEST(ComPlatform, BodyLimitCutsTheBodyHandedOn) {
  struct Case {
    const char* name;
    std::size_t limit;
    const char* kept;
  };
  const Case cases[] = {{"cut", 5, "short"},
                        {"at_the_limit", 15, "short and stout"},
                        {"within", 100, "short and stout"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebRequestArgs args;
    args.url = conformance_shop().url("/status/201");
    const Bytes body = web_request(args, body_limited_platform(c.limit));
    EXPECT_EQ(as_string(body), c.kept);
    EXPECT_EQ(args.status_code, 201);
    EXPECT_NE(args.response_headers.find("Content-Length: 15"), std::string::npos)
        << args.response_headers;
  }
}

// An exchange on a thread already in the multithreaded apartment runs there
// and leaves the thread in it: its own initialise is refused
// (RPC_E_CHANGED_MODE), so it has nothing to undo.
TEST(ComApartment, ThreadInTheMultithreadedApartmentStaysInIt) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    WebRequestArgs args;
    args.url = conformance_shop().url("/status/418");
    web_request(args);
    EXPECT_EQ(args.status_code, 418);
    const HRESULT again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(again, S_FALSE) << "S_OK: the exchange took the thread out of its apartment";
    if (SUCCEEDED(again)) CoUninitialize();
    CoUninitialize();
  }).join();
}

// A kept object answers exchanges on other threads, one in the multithreaded
// apartment for its life (a pool thread), one in none (web_request opens its
// own), after the thread that made it has left its apartment and gone,
// whichever apartment that was. Made straight in the multithreaded one, the
// object would be reached through that apartment and be gone with it.
TEST(ComApartment, KeptObjectAnswersOnOtherThreadsAfterItsMakerHasGone) {
  struct Row {
    const char* name;
    DWORD maker;  // the apartment of the thread that makes the object
  };
  for (const Row& row : {Row{"made_in_a_single_threaded_apartment", COINIT_APARTMENTTHREADED},
                         Row{"made_in_the_multithreaded_apartment", COINIT_MULTITHREADED}}) {
    SCOPED_TRACE(row.name);
    ObjectHandle object;
    std::thread([&] {
      const HRESULT entered = CoInitializeEx(nullptr, row.maker);
      object = native_platform().create_object(request_prog_id);
      if (SUCCEEDED(entered)) CoUninitialize();
    }).join();
    ASSERT_TRUE(object);
    const auto exchange = [&](int status) {
      WebRequestArgs args;
      args.url = conformance_shop().url("/status/" + std::to_string(status));
      args.request_object = object;
      web_request(args);
      EXPECT_EQ(args.status_code, status);
    };
    std::thread([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      exchange(201);
      exchange(202);
      CoUninitialize();
    }).join();
    std::thread([&] { exchange(203); }).join();
    EXPECT_EQ(object.use_count(), 1);
  }
}

// Texts cross to the object through the ANSI code page, GBK here: a GBK
// header value reaches the wire as the same two characters (Wine's object
// writes header values in UTF-8).
TEST(ComCodePage, TextsCrossThroughTheGbkCodePage) {
  ASSERT_EQ(GetACP(), 936u);
  WebRequestArgs args;
  args.url = conformance_shop().url("/echo");
  args.extra_headers = "X-Query: \xB2\xE9\xD1\xAF";  // 查询 in GBK
  const auto echoed = test_support::echoed_request(web_request(args));
  EXPECT_EQ(echoed.count("X-Query: \xE6\x9F\xA5\xE8\xAF\xA2"), 1);
}

}  // namespace
}  // namespace fuelcard
