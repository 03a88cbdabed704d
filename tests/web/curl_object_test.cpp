// The libcurl request object called by name: member matching, silent
// refusals and the header rules, seen on a loopback server.
#include <gtest/gtest.h>

#include "loopback_server.h"
#include "web/web_request.h"

namespace fuelcard {
namespace {

using testing::loopback_server;

class CurlObject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loopback_server(); }
  void SetUp() override {
    request = native_platform().create_object(request_prog_id);
    ASSERT_TRUE(request);
  }
  Variant call(std::string_view member, std::initializer_list<Variant> args = {}) {
    return invoke(request, member, InvokeKind::method, args);
  }
  void open_echo() { call("Open", {Text("GET"), Text(loopback_server().url("/echo")), false}); }
  ObjectHandle request;
};

TEST(CurlPlatform, OnlyTheRequestProgIdIsRegistered) {
  EXPECT_TRUE(native_platform().create_object("winhttp.winhttprequest.5.1"));
  EXPECT_FALSE(native_platform().create_object("WinHttp.WinHttpRequest.5"));
  EXPECT_FALSE(native_platform().create_object("MSXML2.XMLHTTP"));
  EXPECT_FALSE(native_platform().create_object(""));
}

TEST_F(CurlObject, MembersMatchInAnyLetterCase) {
  invoke(request, "oPeN", InvokeKind::method,
         {Text("GET"), Text(loopback_server().url("/status/201"))});
  invoke(request, "SEND", InvokeKind::method, {});
  EXPECT_EQ(invoke(request, "sTaTuS", InvokeKind::property_get), Variant(std::int32_t{201}));
  EXPECT_EQ(invoke(request, "responsebody", InvokeKind::property_get), Variant(Bytes{'s'}));
  const Variant headers = invoke(request, "GetallResponseHeaders", InvokeKind::method);
  ASSERT_TRUE(std::holds_alternative<Text>(headers));
  EXPECT_NE(std::get<Text>(headers).find("Content-Length: 1\r\n"), std::string::npos);
}

TEST_F(CurlObject, ReadsBeforeAnAnswerAndUnknownMembersGiveEmpty) {
  EXPECT_EQ(call("Status"), Variant());
  EXPECT_EQ(invoke(request, "ResponseBody", InvokeKind::property_get), Variant());
  EXPECT_EQ(call("GetAllResponseHeaders"), Variant());
  EXPECT_EQ(call("NoSuchMember", {Text("x")}), Variant());
  EXPECT_EQ(invoke(request, "Status", InvokeKind::property_put, {std::int32_t{1}}), Variant());
}

TEST_F(CurlObject, RefusedOpenLeavesNothingToSendOrRead) {
  const std::string good = loopback_server().url("/status/200");
  struct Case {
    const char* name;
    std::vector<Variant> open_args;
  };
  const Case cases[] = {
      {"too_few_arguments", {Text("GET")}},
      {"too_many_arguments", {Text("GET"), Text(good), false, false}},
      {"asynchronous", {Text("GET"), Text(good), true}},
      {"method_not_a_token", {Text("GE T"), Text(good)}},
      {"method_with_line_end", {Text("GET\r\nX:"), Text(good)}},
      {"url_not_text", {Text("GET"), std::int32_t{1}}},
      {"file_scheme", {Text("GET"), Text("file:///etc/hostname")}},
      {"url_with_line_end", {Text("GET"), Text(good + "\r\nX: 1")}},
      {"url_with_blank", {Text("GET"), Text(good + " x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good exchange first, so a stale answer would show.
    call("Open", {Text("GET"), Text(good)});
    call("Send");
    ASSERT_EQ(call("Status"), Variant(std::int32_t{200}));
    request->invoke("Open", InvokeKind::method, c.open_args);
    call("Send");
    EXPECT_EQ(call("Status"), Variant());
    EXPECT_EQ(call("ResponseBody"), Variant());
  }
}

TEST_F(CurlObject, HeaderRulesOnTheWire) {
  open_echo();
  call("SetRequestHeader", {Text("X-Same"), Text("1")});
  call("SetRequestHeader", {Text("x-same"), Text("2")});
  call("SetRequestHeader", {Text(""), Text("no name")});
  call("SetRequestHeader", {Text("Bad Name"), Text("1")});
  call("SetRequestHeader", {Text("X-Injected\r\nEvil"), Text("1")});
  call("SetRequestHeader", {Text("X-Cr"), Text("1\rEvil: 1")});
  call("SetRequestHeader", {Text("X-Lf"), Text("1\nEvil: 1")});
  call("SetRequestHeader", {Text("Content-Length"), Text("99")});
  call("SetRequestHeader", {Text("X-Gbk"), Text("\xd3\xcd\xbf\xa8")});
  call("SetRequestHeader", {Text("X-One-Argument")});
  call("Send");
  ASSERT_EQ(call("Status"), Variant(std::int32_t{200}));

  const auto seen = loopback_server().last_request();
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Gbk", "X-Same"}));
  EXPECT_EQ(seen.header("X-Same"), "2");
  EXPECT_EQ(seen.header("X-Gbk"), "\xd3\xcd\xbf\xa8");
}

TEST_F(CurlObject, HeadersBelongToOneOpen) {
  open_echo();
  call("SetRequestHeader", {Text("X-First"), Text("1")});
  call("Send");
  open_echo();
  call("Send");
  EXPECT_EQ(loopback_server().last_request().header("X-First"), "<none>");
  EXPECT_EQ(call("SetRequestHeader", {Text("X-Before-Open"), Text("1")}), Variant());
}

TEST_F(CurlObject, RedirectOptionReadsBackAndTurnsOff) {
  const auto option = [&](std::initializer_list<Variant> args, InvokeKind kind) {
    return invoke(request, "Option", kind, args);
  };
  EXPECT_EQ(option({std::int32_t{6}}, InvokeKind::property_get), Variant(true));
  option({std::int32_t{6}, std::int32_t{0}}, InvokeKind::property_put);
  EXPECT_EQ(option({std::int32_t{6}}, InvokeKind::property_get), Variant(false));
  EXPECT_EQ(option({std::int32_t{4}}, InvokeKind::property_get), Variant());
  call("Open", {Text("GET"), Text(loopback_server().url("/hop/1"))});
  call("Send");
  EXPECT_EQ(call("Status"), Variant(std::int32_t{302}));
  option({std::int32_t{6}, true}, InvokeKind::property_put);
  call("Send");
  EXPECT_EQ(call("Status"), Variant(std::int32_t{200}));
}

TEST_F(CurlObject, SendTakesTextBytesOrNothingOnly) {
  call("Open", {Text("POST"), Text(loopback_server().url("/echo"))});
  call("Send", {std::int32_t{5}});
  EXPECT_EQ(call("Status"), Variant());
  call("Send", {Bytes{0, 1, 2}});
  EXPECT_EQ(call("ResponseBody"), Variant(Bytes{0, 1, 2}));
  call("Send");
  EXPECT_EQ(loopback_server().last_request().header("Content-Length"), "0");
  EXPECT_EQ(loopback_server().last_request().header("Content-Type"), "<none>");
}

TEST_F(CurlObject, ConnectTimeOutEndsAConnectThatHangs) {
  // A listener whose queue is full: the kernel drops further connection
  // attempts, so a connect hangs until the connect time-out.
  const testing::RawSocket full(true, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(full.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  call("SetTimeouts",
       {std::int32_t{0}, std::int32_t{700}, std::int32_t{30000}, std::int32_t{30000}});
  call("Open", {Text("GET"), Text(full.url("/"))});
  const auto start = std::chrono::steady_clock::now();
  call("Send");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (const int fd : fillers) ::close(fd);
  EXPECT_EQ(call("Status"), Variant());
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace fuelcard
