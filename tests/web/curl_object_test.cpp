// The libcurl request object called by name: member matching, silent
// refusals and the header rules, seen on a loopback server.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "loopback_shop.h"
#include "test_support/request_object_cases.h"
#include "web/web_request.h"

namespace fuelcard {
namespace {

using test_support::RecordingServer;
using test_support::Reply;
using web_tests::loopback_shop;
using Clock = std::chrono::steady_clock;

class CurlObject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loopback_shop(); }
  void SetUp() override {
    request = native_platform().create_object(request_prog_id);
    ASSERT_TRUE(request);
  }
  Variant call(std::string_view member, std::initializer_list<Variant> args = {}) {
    return invoke(request, member, InvokeKind::method, args);
  }
  void open_echo() { call("Open", {Text("GET"), Text(loopback_shop().url("/echo")), false}); }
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
         {Text("GET"), Text(loopback_shop().url("/status/201"))});
  invoke(request, "SEND", InvokeKind::method, {});
  EXPECT_EQ(invoke(request, "sTaTuS", InvokeKind::property_get), Variant(std::int32_t{201}));
  const Variant body = invoke(request, "responsebody", InvokeKind::property_get);
  ASSERT_TRUE(std::holds_alternative<Bytes>(body));
  EXPECT_EQ(test_support::as_string(std::get<Bytes>(body)), "short and stout");
  const Variant headers = invoke(request, "GetallResponseHeaders", InvokeKind::method);
  ASSERT_TRUE(std::holds_alternative<Text>(headers));
  EXPECT_NE(std::get<Text>(headers).find("Content-Length: 15\r\n"), std::string::npos);
}

TEST_F(CurlObject, ReadsBeforeAnAnswerAndUnknownMembersGiveEmpty) {
  EXPECT_EQ(call("Status"), Variant());
  EXPECT_EQ(invoke(request, "ResponseBody", InvokeKind::property_get), Variant());
  EXPECT_EQ(call("GetAllResponseHeaders"), Variant());
  EXPECT_EQ(call("NoSuchMember", {Text("x")}), Variant());
  EXPECT_EQ(invoke(request, "Status", InvokeKind::property_put, {std::int32_t{1}}), Variant());
}

TEST_F(CurlObject, RefusedOpenLeavesNothingToSendOrRead) {
  const std::string good = loopback_shop().url("/status/200");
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

  const auto seen = loopback_shop().last_request();
  std::vector<std::string> names;
  for (const std::string& line : seen.header_lines) names.push_back(line.substr(0, line.find(':')));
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
  EXPECT_EQ(loopback_shop().last_request().header("X-First"), std::nullopt);
  EXPECT_EQ(call("SetRequestHeader", {Text("X-Before-Open"), Text("1")}), Variant());
}

TEST_F(CurlObject, RedirectOptionReadsBackAndTurnsOff) {
  const auto option = [&](std::initializer_list<Variant> args, InvokeKind kind) {
    return invoke(request, "Option", kind, args);
  };
  EXPECT_EQ(option({std::int32_t{6}}, InvokeKind::property_get), Variant(true));
  option({std::int32_t{6}, std::int32_t{0}}, InvokeKind::property_put);
  EXPECT_EQ(option({std::int32_t{6}}, InvokeKind::property_get), Variant(false));
  EXPECT_EQ(option({std::int32_t{5}}, InvokeKind::property_get), Variant());
  call("Open", {Text("GET"), Text(loopback_shop().url("/hop/1"))});
  call("Send");
  EXPECT_EQ(call("Status"), Variant(std::int32_t{302}));
  option({std::int32_t{6}, true}, InvokeKind::property_put);
  call("Send");
  EXPECT_EQ(call("Status"), Variant(std::int32_t{200}));
}

TEST_F(CurlObject, SendTakesTextBytesOrNothingOnly) {
  call("Open", {Text("POST"), Text(loopback_shop().url("/echo"))});
  call("Send", {std::int32_t{5}});
  EXPECT_EQ(call("Status"), Variant());
  call("Send", {Bytes{0, 1, 2}});
  EXPECT_EQ(loopback_shop().last_request().body, std::string("\0\1\2", 3));
  call("Send");
  EXPECT_EQ(loopback_shop().last_request().header("Content-Length"), "0");
  EXPECT_EQ(loopback_shop().last_request().header("Content-Type"), std::nullopt);
}

TEST_F(CurlObject, ConnectTimeOutEndsAConnectThatHangs) {
  // A listener whose queue is full: the kernel drops further connection
  // attempts, so a connect hangs until the connect time-out.
  const test_support::SilentListener full(0);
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

// Whatever trickles in, an exchange ends within the sum of its four
// time-outs; each piece here comes well inside any single one of them.
TEST_F(CurlObject, SlowDripEndsWithinTheSumOfTheTimeOuts) {
  struct Run {
    const char* path;  // a loopback route that trickles every 100 ms
    Variant status;
    Clock::duration elapsed{};
  };
  Run runs[] = {{"/interim", {}}, {"/drip", {}}};
  const std::int32_t each = 300;  // each exchange may last 1.2 s in all
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&run, each] {
      const ObjectHandle object = native_platform().create_object(request_prog_id);
      const auto on = [&](std::string_view member, std::initializer_list<Variant> args = {}) {
        return invoke(object, member, InvokeKind::method, args);
      };
      on("SetTimeouts", {each, each, each, each});
      on("Open", {Text("GET"), Text(loopback_shop().url(run.path))});
      const auto start = Clock::now();
      on("Send");
      run.elapsed = Clock::now() - start;
      run.status = on("Status");
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Run& run : runs) {
    SCOPED_TRACE(run.path);
    EXPECT_EQ(run.status, Variant());
    EXPECT_GE(run.elapsed, std::chrono::milliseconds(4 * each - 100));
    EXPECT_LT(run.elapsed, std::chrono::milliseconds(4 * each + 3000));  // the drip lasts 10 s
  }
}

// A proxy or credentials that the object refuses leave no way out: nothing
// reaches the proxy or the origin, and there is no answer.
TEST_F(CurlObject, RefusedProxyOrCredentialsSendNothing) {
  struct Case {
    const char* name;
    bool proxy_is_good;
    std::vector<Variant> credentials;  // empty: none set
  };
  const Case cases[] = {
      {"proxy_with_line_end", false, {}},
      {"user_with_line_end", true, {Text("bob\r\nX-Injected: 1"), Text("pw"), std::int32_t{1}}},
      {"password_with_line_feed", true, {Text("bob"), Text("pw\nX-Injected: 1"), std::int32_t{1}}},
      {"user_with_zero_byte", true, {Text("bob\0x", 5), Text("pw"), std::int32_t{1}}},
      {"unknown_flag", true, {Text("bob"), Text("pw"), std::int32_t{7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer proxy([](const auto&) { return Reply{200, "proxied"}; });
    RecordingServer origin([](const auto&) { return Reply{200, "direct"}; });
    const ObjectHandle object = native_platform().create_object(request_prog_id);
    const auto on = [&](std::string_view member, std::initializer_list<Variant> args = {}) {
      return invoke(object, member, InvokeKind::method, args);
    };
    on("SetProxy",
       {std::int32_t{2}, Text(c.proxy_is_good ? proxy.host() : proxy.host() + "\r\nX: 1")});
    if (!c.credentials.empty())
      object->invoke("SetProxyCredentials", InvokeKind::method, c.credentials);
    on("Open", {Text("GET"), Text(origin.url("/"))});
    on("Send");
    EXPECT_EQ(on("Status"), Variant());
    EXPECT_EQ(proxy.connections(), 0u);
    EXPECT_EQ(origin.connections(), 0u);
    // Accepted settings let it go out again.
    on("SetProxy", {std::int32_t{1}});
    on("SetProxyCredentials", {Text("bob"), Text("pw"), std::int32_t{1}});
    on("Open", {Text("GET"), Text(origin.url("/"))});
    on("Send");
    EXPECT_EQ(on("Status"), Variant(std::int32_t{200}));
  }
}

// Credentials with flag 0 are for the server, sent when it asks.
TEST_F(CurlObject, ServerCredentialsWithFlagZero) {
  call("SetProxyCredentials", {Text("user"), Text("pw"), std::int32_t{0}});
  call("Open", {Text("GET"), Text(loopback_shop().url("/auth"))});
  call("Send");
  EXPECT_EQ(call("Status"), Variant(std::int32_t{200}));
  EXPECT_EQ(loopback_shop().last_request().header("Authorization"), "Basic dXNlcjpwdw==");
}

// The header block and status a raw answer gives: status lines start a new
// block only where a block may start, and a status outside 100..999 is none.
TEST_F(CurlObject, HeaderBlockAndStatusOfRawAnswers) {
  struct Case {
    const char* name;
    const char* answer;
    Variant status;
    const char* headers;  // nullptr: no answer to read
  };
  const Case cases[] = {
      {"status_like_line_inside_block",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nHTTP/x: y\r\nContent-Length: 2\r\n\r\nok",
       std::int32_t{200}, "Set-Cookie: a=1\r\nHTTP/x: y\r\nContent-Length: 2\r\n\r\n"},
      {"interim_answer_replaced",
       "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       std::int32_t{200}, "Content-Length: 2\r\n\r\n"},
      {"highest_status", "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok", std::int32_t{999},
       "Content-Length: 2\r\n\r\n"},
      {"five_digit_status", "HTTP/203020 OK\r\nContent-Length: 2\r\n\r\nok", Variant(), nullptr},
      {"huge_version", "HTTP/22222222222221.1 302 Found\r\nContent-Length: 2\r\n\r\nok", Variant(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server([&](const auto&) { return Reply{.raw = c.answer}; });
    call("Open", {Text("GET"), Text(server.url("/"))});
    call("Send");
    EXPECT_EQ(call("Status"), c.status);
    EXPECT_EQ(call("GetAllResponseHeaders"), c.headers ? Variant(Text(c.headers)) : Variant());
  }
}

TEST_F(CurlObject, BodyIsHandedOverOnTheFirstRead) {
  call("Open", {Text("GET"), Text(loopback_shop().url("/binary"))});
  call("Send");
  EXPECT_EQ(call("ResponseBody"), Variant(Bytes{'a', 0, 'b', 0xff}));
  EXPECT_EQ(call("ResponseBody"), Variant(Bytes{}));
  EXPECT_EQ(call("Status"), Variant(std::int32_t{200}));
}

// Large bodies come back whole, announced past the room reserved on the
// shop's word and unannounced past the pieces they are collected in.
TEST_F(CurlObject, LargeBodiesComeBackWhole) {
  std::string body(17 << 20 | 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4093);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1000000) {
    const std::size_t n = std::min<std::size_t>(1000000, body.size() - at);
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    chunked.append(size_line).append(body, at, n).append("\r\n");
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"announced", Reply{200, body}},
      {"unannounced", Reply{.raw = chunked}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server([&](const auto&) { return c.reply; });
    call("Open", {Text("GET"), Text(server.url("/"))});
    call("Send");
    const Variant answer = call("ResponseBody");
    ASSERT_TRUE(std::holds_alternative<Bytes>(answer));
    const Bytes& got = std::get<Bytes>(answer);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), body.begin(), body.end(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  }
}

// A body-limited object keeps exactly the first bytes up to its limit, with
// the answer's status and header block; a body at or under the limit comes
// back whole; a shop that sends without end is left at the limit.
TEST(CurlBodyLimit, KeepsTheFirstBytesStatusAndHeaderBlock) {
  constexpr std::size_t limit = 64 << 10;
  std::string body(limit * 40, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4093);
  const auto chunked = [](const std::string& bytes) {
    std::string answer = "HTTP/1.1 203 Cut\r\nX-Shop: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < bytes.size(); at += 10000) {
      const std::size_t n = std::min<std::size_t>(10000, bytes.size() - at);
      char size_line[16];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      answer.append(size_line).append(bytes, at, n).append("\r\n");
    }
    return answer + "0\r\n\r\n";
  };
  const std::string announced_block =
      "X-Shop: 1\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
      "Connection: close\r\n\r\n";
  const auto announced = [&](std::size_t size) {
    char block[200];
    std::snprintf(block, sizeof block, announced_block.c_str(), size);
    return std::string(block);
  };
  const std::string chunked_block = "X-Shop: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sent until the peer goes, 1 KiB every 5 ms: no length, no end of its own.
  Reply endless{.raw = "HTTP/1.1 200 OK\r\nX-Shop: 1\r\n\r\n" + body.substr(0, 1024),
                .drip = std::string(1024, 'd'),
                .drip_every = std::chrono::milliseconds(5),
                .drip_limit = 4000};
  struct Case {
    const char* name;
    Reply reply;
    std::int32_t status;
    std::string headers;
    std::string kept;
  };
  const Case cases[] = {
      {"under_the_limit", Reply{203, body.substr(0, limit - 1), {}, {"X-Shop: 1"}}, 203,
       announced(limit - 1), body.substr(0, limit - 1)},
      {"at_the_limit", Reply{203, body.substr(0, limit), {}, {"X-Shop: 1"}}, 203, announced(limit),
       body.substr(0, limit)},
      {"one_past_the_limit", Reply{203, body.substr(0, limit + 1), {}, {"X-Shop: 1"}}, 203,
       announced(limit + 1), body.substr(0, limit)},
      {"announced_forty_times", Reply{203, body, {}, {"X-Shop: 1"}}, 203, announced(body.size()),
       body.substr(0, limit)},
      {"unannounced_forty_times", Reply{.raw = chunked(body)}, 203, chunked_block,
       body.substr(0, limit)},
      {"without_end", endless, 200, "X-Shop: 1\r\n\r\n",
       body.substr(0, 1024) + std::string(limit - 1024, 'd')},
  };
  const AutomationPlatform platform = body_limited_platform(limit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server([&](const auto&) { return c.reply; });
    const ObjectHandle request = platform.create_object(request_prog_id);
    ASSERT_TRUE(request);
    invoke(request, "Open", InvokeKind::method, {Text("GET"), Text(server.url("/"))});
    const auto started = Clock::now();
    invoke(request, "Send", InvokeKind::method);
    // The endless shop would drip for 20 s; the cut ends the exchange at once.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(invoke(request, "Status", InvokeKind::property_get), Variant(c.status));
    EXPECT_EQ(invoke(request, "GetAllResponseHeaders", InvokeKind::method),
              Variant(Text(c.headers)));
    const Variant got = invoke(request, "ResponseBody", InvokeKind::property_get);
    ASSERT_TRUE(std::holds_alternative<Bytes>(got));
    EXPECT_EQ(test_support::as_string(std::get<Bytes>(got)), c.kept);
  }
}

// Through web_request, the cut answer fills the status and header block as
// any other answer does; the plain platform still keeps the whole body.
TEST(CurlBodyLimit, WebRequestGetsTheCutAnswer) {
  const std::string body(3 << 20, 'b');
  RecordingServer server([&](const auto&) { return Reply{200, body, {}, {"X-Shop: 1"}}; });
  WebRequestArgs args;
  args.url = server.url("/");
  const Bytes cut = web_request(args, body_limited_platform(1000));
  EXPECT_EQ(cut.size(), 1000u);
  EXPECT_EQ(args.status_code, 200);
  EXPECT_NE(args.response_headers.find("X-Shop: 1\r\n"), std::string::npos);
  WebRequestArgs whole_args;
  whole_args.url = server.url("/");
  EXPECT_EQ(web_request(whole_args, native_platform()).size(), body.size());
}

// The total time-out bounds the whole exchange, whatever trickles in: a
// shop sending a byte every 300 ms keeps each phase's time-out alive for ever.
TEST_F(CurlObject, TotalTimeOutEndsATrickleAtItsBound) {
  RecordingServer trickle([](const auto&) {
    return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{",
                 .drip = "9",
                 .drip_every = std::chrono::milliseconds(300)};
  });
  const std::int32_t ms = 2000;
  call("SetTimeouts", {ms, ms, ms, ms});
  invoke(request, "Option", InvokeKind::property_put, {total_timeout_option, ms});
  call("Open", {Text("GET"), Text(trickle.url("/"))});
  const auto start = Clock::now();
  call("Send");
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(call("Status"), Variant());
  EXPECT_EQ(invoke(request, failure_reason_member, InvokeKind::property_get),
            Variant(static_cast<std::int32_t>(FailureReason::timeout)));
  EXPECT_GE(elapsed, std::chrono::milliseconds(ms - 100));
  // The four time-outs would have allowed 8 s.
  EXPECT_LT(elapsed, std::chrono::milliseconds(ms + 1000));
}

// The object's own options read back as written; a refused CA file or
// certificate flags keep it from sending until accepted ones replace them.
TEST_F(CurlObject, ConnectionOptionsReadBackAndRefusalsSendNothing) {
  const auto option = [&](std::int32_t number) {
    return invoke(request, "Option", InvokeKind::property_get, {number});
  };
  const auto put = [&](std::int32_t number, Variant value) {
    request->invoke("Option", InvokeKind::property_put, std::vector<Variant>{number, value});
  };
  EXPECT_EQ(option(certificate_errors_option), Variant(std::int32_t{0}));
  EXPECT_EQ(option(ca_file_option), Variant(Text()));
  EXPECT_EQ(option(total_timeout_option), Variant(std::int32_t{0}));
  EXPECT_EQ(option(no_proxy_option), Variant(Text()));
  put(certificate_errors_option, ignore_all_certificate_errors);
  put(ca_file_option, Text("/etc/fuelcard/ca.pem"));
  put(total_timeout_option, std::int32_t{2500});
  put(no_proxy_option, Text("127.0.0.1,.example"));
  EXPECT_EQ(option(certificate_errors_option), Variant(ignore_all_certificate_errors));
  EXPECT_EQ(option(ca_file_option), Variant(Text("/etc/fuelcard/ca.pem")));
  EXPECT_EQ(option(total_timeout_option), Variant(std::int32_t{2500}));
  EXPECT_EQ(option(no_proxy_option), Variant(Text("127.0.0.1,.example")));
  put(certificate_errors_option, std::int32_t{0});
  put(ca_file_option, Text());

  struct Case {
    const char* name;
    std::int32_t number;
    Variant value;
  };
  const Case refusals[] = {
      {"unknown_certificate_flag", certificate_errors_option, std::int32_t{0x4000}},
      {"certificate_flags_not_a_number", certificate_errors_option, Text("all")},
      {"ca_file_with_zero_byte", ca_file_option, Text("/tmp/ca\0.pem", 11)},
      {"ca_file_not_text", ca_file_option, std::int32_t{1}},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    RecordingServer origin([](const auto&) { return Reply{200, "direct"}; });
    put(c.number, c.value);
    call("Open", {Text("GET"), Text(origin.url("/"))});
    call("Send");
    EXPECT_EQ(call("Status"), Variant());
    EXPECT_EQ(origin.connections(), 0u);
    put(certificate_errors_option, std::int32_t{0});
    put(ca_file_option, Text());
    call("Open", {Text("GET"), Text(origin.url("/"))});
    call("Send");
    EXPECT_EQ(call("Status"), Variant(std::int32_t{200}));
  }
}

// Where an exchange goes: straight, through the named proxy or the
// environment's, and past either for the hosts of the no-proxy list. The
// proxy asks for credentials, so they show where they went too.
TEST(CurlProxy, NamedEnvironmentAndNoProxyRoutes) {
  RecordingServer proxy([](const test_support::RecordedRequest& seen) {
    if (!seen.header("Proxy-Authorization")) {
      return Reply{407, "", {}, {"Proxy-Authenticate: Basic realm=\"shop\""}};
    }
    return Reply{200, "proxied"};
  });
  RecordingServer origin([](const auto&) { return Reply{200, "direct"}; });
  struct Case {
    const char* name;
    std::vector<Variant> set_proxy;  // empty: not called
    const char* no_proxy_option;     // nullptr: not written
    std::vector<std::pair<const char*, const char*>> environment;
    const char* body;
  };
  const std::string named = proxy.host();
  const std::string proxy_url = "http://" + proxy.host();
  const Case cases[] = {
      {"direct_by_default", {}, nullptr, {{"http_proxy", proxy_url.c_str()}}, "direct"},
      {"named", {proxy_setting_named, Text(named)}, nullptr, {}, "proxied"},
      {"named_url", {proxy_setting_named, Text(proxy_url)}, nullptr, {}, "proxied"},
      {"named_passed_by_list",
       {proxy_setting_named, Text(named)},
       "localhost,127.0.0.1",
       {},
       "direct"},
      {"named_list_of_other_hosts",
       {proxy_setting_named, Text(named)},
       "shop.example",
       {},
       "proxied"},
      {"environment",
       {proxy_setting_default},
       nullptr,
       {{"http_proxy", proxy_url.c_str()}},
       "proxied"},
      {"environment_no_proxy",
       {proxy_setting_default},
       nullptr,
       {{"http_proxy", proxy_url.c_str()}, {"no_proxy", "127.0.0.1"}},
       "direct"},
      {"list_wins_over_environment",
       {proxy_setting_default},
       "*",
       {{"http_proxy", proxy_url.c_str()}},
       "direct"},
      {"direct_ignores_environment",
       {proxy_setting_direct},
       nullptr,
       {{"http_proxy", proxy_url.c_str()}},
       "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.environment) ::setenv(name, value, 1);
    const ObjectHandle object = native_platform().create_object(request_prog_id);
    if (!c.set_proxy.empty()) object->invoke("SetProxy", InvokeKind::method, c.set_proxy);
    invoke(object, "SetProxyCredentials", InvokeKind::method,
           {Text("user"), Text("secret"), credentials_for_proxy});
    if (c.no_proxy_option) {
      invoke(object, "Option", InvokeKind::property_put,
             {no_proxy_option, Text(c.no_proxy_option)});
    }
    const std::size_t proxied_before = proxy.count();
    invoke(object, "Open", InvokeKind::method, {Text("GET"), Text(origin.url("/item"))});
    invoke(object, "Send", InvokeKind::method);
    for (const auto& [name, value] : c.environment) ::unsetenv(name);
    EXPECT_EQ(invoke(object, "Status", InvokeKind::property_get), Variant(std::int32_t{200}));
    const Variant body = invoke(object, "ResponseBody", InvokeKind::property_get);
    EXPECT_EQ(body, Variant(Bytes(c.body, c.body + std::strlen(c.body))));
    if (std::string_view(c.body) == "proxied") {
      ASSERT_GT(proxy.count(), proxied_before);
      const auto seen = proxy.last_request();
      EXPECT_EQ(seen.request_line, "GET " + origin.url("/item") + " HTTP/1.1");
      EXPECT_EQ(seen.header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    } else {
      EXPECT_EQ(proxy.count(), proxied_before);
    }
  }
}

// Only the proxy schemes the object speaks are taken; any other refuses
// the proxy, and nothing goes out.
TEST(CurlProxy, OtherSchemesAreRefused) {
  RecordingServer origin([](const auto&) { return Reply{200, "direct"}; });
  for (const char* server : {"socks4://127.0.0.1:1080", "ftp://127.0.0.1:21", "https//x:1"}) {
    SCOPED_TRACE(server);
    const ObjectHandle object = native_platform().create_object(request_prog_id);
    invoke(object, "SetProxy", InvokeKind::method, {proxy_setting_named, Text(server)});
    invoke(object, "Open", InvokeKind::method, {Text("GET"), Text(origin.url("/"))});
    invoke(object, "Send", InvokeKind::method);
    EXPECT_EQ(invoke(object, "Status", InvokeKind::property_get), Variant());
  }
  EXPECT_EQ(origin.connections(), 0u);
}

}  // namespace
}  // namespace fuelcard
