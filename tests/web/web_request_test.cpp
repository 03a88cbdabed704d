// web_request against a recording request object: the order of the calls,
// what each is given, and what the caller's arguments hold afterwards.
#include "web/web_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>

#include "cookie_cases.h"
#include "recording_object.h"
#include "test_support/named_rows.h"

namespace fuelcard {
namespace {

using web_tests::CallLog;
using web_tests::RecordingPlatform;

const std::string created = "create WinHttp.WinHttpRequest.5.1";
const std::vector<std::string> default_header_calls(const std::string& url) {
  return {
      "SetRequestHeader(\"Accept\", \"*/*\")",
      "SetRequestHeader(\"Referer\", \"" + url + "\")",
      "SetRequestHeader(\"Accept-Language\", \"zh-cn\")",
      "SetRequestHeader(\"User-Agent\", \"Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\")",
      "SetRequestHeader(\"Content-Type\", \"application/x-www-form-urlencoded\")",
  };
}

Text header_block(const std::vector<std::string>& lines) {
  Text block;
  for (const auto& line : lines) block += line + "\r\n";
  return block + "\r\n";
}

// The entries from the first that starts with from up to and including the
// first after it that starts with to.
std::vector<std::string> slice(const CallLog& log, std::string_view from, std::string_view to) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& entry : log) {
    if (!inside && entry.starts_with(from)) inside = true;
    if (!inside) continue;
    out.push_back(entry);
    if (out.size() > 1 && entry.starts_with(to)) break;
  }
  return out;
}

TEST(WebRequest, PostRunsEveryStepInOrderAndWritesTheOutArguments) {
  RecordingPlatform fake;
  fake.answers.response_body = Bytes{'o', 'k', 0x00, '!'};
  fake.answers.response_headers = header_block(web_tests::cookie_cases()[0].header_lines);
  fake.answers.status = 200.0;
  const auto platform = fake.platform();
  WebRequestArgs args;
  args.url = "http://shop.test/check";
  args.method = 1;
  args.post_text = "a=1&b=2";
  args.cookies = "c=3; d=4; a=0";
  args.response_cookies = "stale";
  args.status_code = 7;

  const Bytes body = web_request(args, platform);

  std::vector<std::string> expected = {
      "enter apartment",
      created,
      "SetTimeouts(15000, 15000, 15000, 15000)",
      "Open(\"POST\", \"http://shop.test/check\", false)",
      "SetRequestHeader(\"Cookie\", \"c=3; d=4; a=0\")",
  };
  for (const auto& call : default_header_calls("http://shop.test/check")) expected.push_back(call);
  for (const char* call : {"Send(\"a=1&b=2\")", "get ResponseBody", "GetallResponseHeaders()",
                           "get Status", "release", "leave apartment"}) {
    expected.push_back(call);
  }
  EXPECT_EQ(*fake.log, expected);
  EXPECT_EQ(body, (Bytes{'o', 'k', 0x00, '!'}));
  EXPECT_EQ(args.status_code, 200);
  EXPECT_EQ(args.response_headers,
            "Content-Type: text/html\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n"
            "Set-Cookie: c=deleted; Max-Age=0\r\n\r\n");
  EXPECT_EQ(args.response_cookies, "a=1;b=2;c=deleted");
  EXPECT_EQ(args.cookies, "a=1; b=2; d=4");
  EXPECT_EQ(args.extra_headers,
            "Accept: */*\r\nReferer: http://shop.test/check\r\nAccept-Language: zh-cn\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n"
            "Content-Type: application/x-www-form-urlencoded");
}

struct SetupCase : test_support::NamedRow {
  std::function<void(WebRequestArgs&)> given;
  std::vector<std::string> calls;  // from the creation up to and including Open
};

class WebRequestSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(WebRequestSetup, CallsBeforeOpen) {
  RecordingPlatform fake;
  const auto platform = fake.platform();
  WebRequestArgs args;
  args.url = "http://h/";
  GetParam().given(args);
  web_request(args, platform);
  EXPECT_EQ(slice(*fake.log, "create", "Open("), GetParam().calls);
}

const std::string open_get = "Open(\"GET\", \"http://h/\", false)";
const std::string open_post = "Open(\"POST\", \"http://h/\", false)";
const std::string timeouts_15s = "SetTimeouts(15000, 15000, 15000, 15000)";

INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestSetup,
    ::testing::Values(
        SetupCase{"timeout_minus_one_leaves_them",
                  [](auto& a) { a.timeout_seconds = -1; },
                  {created, open_get}},
        SetupCase{"timeout_not_given", [](auto&) {}, {created, timeouts_15s, open_get}},
        SetupCase{"timeout_minus_five",
                  [](auto& a) { a.timeout_seconds = -5; },
                  {created, timeouts_15s, open_get}},
        SetupCase{"timeout_three",
                  [](auto& a) { a.timeout_seconds = 3; },
                  {created, "SetTimeouts(3000, 3000, 3000, 3000)", open_get}},
        SetupCase{
            "timeout_largest",
            [](auto& a) { a.timeout_seconds = 2147483; },
            {created, "SetTimeouts(2147483000, 2147483000, 2147483000, 2147483000)", open_get}},
        SetupCase{
            "timeout_beyond_keeps_low_32_bits",
            [](auto& a) { a.timeout_seconds = 2147484; },
            {created, "SetTimeouts(-2147483296, -2147483296, -2147483296, -2147483296)", open_get}},
        SetupCase{
            "method_one_posts", [](auto& a) { a.method = 1; }, {created, timeouts_15s, open_post}},
        SetupCase{
            "method_two_gets", [](auto& a) { a.method = 2; }, {created, timeouts_15s, open_get}},
        SetupCase{"proxy_user_without_address",
                  [](auto& a) { a.proxy_user = "u"; },
                  {created, timeouts_15s, open_get}},
        SetupCase{"proxy_address_only",
                  [](auto& a) { a.proxy_address = "127.0.0.1:3128"; },
                  {created, timeouts_15s, "SetProxy(2, \"127.0.0.1:3128\")", open_get}},
        SetupCase{"proxy_flag_defaults_to_one",
                  [](auto& a) {
                    a.proxy_address = "p:1";
                    a.proxy_user = "u";
                    a.proxy_password = "pw";
                  },
                  {created, timeouts_15s, "SetProxy(2, \"p:1\")",
                   "SetProxyCredentials(\"u\", \"pw\", 1)", open_get}},
        SetupCase{"proxy_flag_zero_given",
                  [](auto& a) {
                    a.proxy_address = "p:1";
                    a.proxy_user = "u";
                    a.proxy_flag = 0;
                  },
                  {created, timeouts_15s, "SetProxy(2, \"p:1\")",
                   "SetProxyCredentials(\"u\", \"\", 0)", open_get}}),
    test_support::row_name<SetupCase>);

struct SendCase : test_support::NamedRow {
  std::function<void(WebRequestArgs&)> given;
  std::vector<std::string> calls;  // from Open up to and including Send
};

class WebRequestSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(WebRequestSend, OptionHeadersAndBody) {
  RecordingPlatform fake;
  const auto platform = fake.platform();
  WebRequestArgs args;
  args.url = "http://h/";
  args.extra_headers =
      "Accept: a\r\nReferer: r\r\nAccept-Language: l\r\nUser-Agent: u\r\nContent-Type: c";
  GetParam().given(args);
  web_request(args, platform);
  EXPECT_EQ(slice(*fake.log, "Open(", "Send("), GetParam().calls);
}

const std::vector<std::string> own_headers = {
    "SetRequestHeader(\"Accept\", \"a\")", "SetRequestHeader(\"Referer\", \"r\")",
    "SetRequestHeader(\"Accept-Language\", \"l\")", "SetRequestHeader(\"User-Agent\", \"u\")",
    "SetRequestHeader(\"Content-Type\", \"c\")"};

std::vector<std::string> open_headers_send(const std::string& open, const std::string& option,
                                           const std::string& send) {
  std::vector<std::string> calls = {open};
  if (!option.empty()) calls.push_back(option);
  calls.insert(calls.end(), own_headers.begin(), own_headers.end());
  calls.push_back(send);
  return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestSend,
    ::testing::Values(SendCase{"no_redirect_writes_option_6", [](auto& a) { a.no_redirect = true; },
                               open_headers_send(open_get, "put Option[6] = 0", "Send(\"\")")},
                      SendCase{"redirects_leave_option_alone", [](auto&) {},
                               open_headers_send(open_get, "", "Send(\"\")")},
                      SendCase{"text_body",
                               [](auto& a) {
                                 a.method = 1;
                                 a.post_text = "x=1";
                               },
                               open_headers_send(open_post, "", "Send(\"x=1\")")},
                      SendCase{"one_zero_byte_wins_over_text",
                               [](auto& a) {
                                 a.method = 1;
                                 a.post_text = "ignored";
                                 a.post_bytes = {0x00};
                               },
                               open_headers_send(open_post, "", "Send(bytes[00])")},
                      SendCase{"bytes_sent_whole",
                               [](auto& a) {
                                 a.post_bytes = {0x41, 0x00, 0xff};
                               },
                               open_headers_send(open_get, "", "Send(bytes[41 00 ff])")}),
    test_support::row_name<SendCase>);

TEST(WebRequest, ReadsTurnIntoOutArgumentsOrTheirEmptyValues) {
  struct Case {
    const char* name;
    Variant body, headers, status;
    Bytes expected_body;
    Text expected_headers;
    std::int32_t expected_status;
  };
  const Case cases[] = {
      {"status_integer", Bytes{1}, Text("A: 1\r\n"), std::int32_t{404}, {1}, "A: 1\r\n", 404},
      {"status_double_truncated", {}, {}, 200.9, {}, "", 200},
      {"status_keeps_low_32_bits", {}, {}, 4294967496.0, {}, "", 200},
      {"status_not_a_number", {}, {}, Text("200"), {}, "", 0},
      {"status_nan", {}, {}, std::numeric_limits<double>::quiet_NaN(), {}, "", 0},
      {"status_infinite", {}, {}, std::numeric_limits<double>::infinity(), {}, "", 0},
      {"status_minus_infinite", {}, {}, -std::numeric_limits<double>::infinity(), {}, "", 0},
      // A 64-bit integer holds every value below 2^63: their low 32 bits count.
      {"status_9_2e18_keeps_low_32_bits", {}, {}, 9.2e18, {}, "", -1650982912},
      {"status_just_below_2_63", {}, {}, 9223372036854774784.0, {}, "", -1024},
      {"status_2_63_is_beyond", {}, {}, 9223372036854775808.0, {}, "", 0},
      {"status_just_above_minus_2_63", {}, {}, -9223372036854774784.0, {}, "", 1024},
      {"status_below_minus_2_63_is_beyond", {}, {}, -9223372036854777856.0, {}, "", 0},
      {"body_as_text_is_no_body", Text("body"), std::int32_t{5}, {}, {}, "", 0},
      {"set_cookie_spellings_normalised",
       Bytes{0x00, 0x00},
       Text("set-cookie: a=1\r\nSET-COOKIE2: k=v\r\nX-Note: see sEt-CoOkIe\r\n"),
       {},
       {0x00, 0x00},
       "Set-Cookie: a=1\r\nSet-Cookie2: k=v\r\nX-Note: see Set-Cookie\r\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform fake;
    fake.answers = {c.body, c.headers, c.status};
    const auto platform = fake.platform();
    WebRequestArgs args;
    args.url = "http://h/";
    args.response_headers = "old";
    args.status_code = 99;
    EXPECT_EQ(web_request(args, platform), c.expected_body);
    EXPECT_EQ(args.response_headers, c.expected_headers);
    EXPECT_EQ(args.status_code, c.expected_status);
  }
}

TEST(WebRequest, CookieCasesThroughTheWholeCall) {
  for (const auto& c : web_tests::cookie_cases()) {
    SCOPED_TRACE(c.name);
    RecordingPlatform fake;
    fake.answers.response_headers = header_block(c.header_lines);
    const auto platform = fake.platform();
    WebRequestArgs args;
    args.url = "http://h/";
    args.cookies = c.cookies_before;
    web_request(args, platform);
    EXPECT_EQ(args.cookies, c.cookies_after);
    EXPECT_EQ(args.response_cookies, c.response_cookies_after);
  }
}

TEST(WebRequest, HandedInObjectIsUsedAndStaysTheCallersAndUsable) {
  RecordingPlatform fake;
  const auto platform = fake.platform();
  auto mine = std::make_shared<web_tests::RecordingObject>(
      fake.log, web_tests::RecordedAnswers{{}, {}, std::int32_t{201}});
  WebRequestArgs args;
  args.url = "http://h/";
  args.request_object = mine;
  web_request(args, platform);

  const CallLog& log = *fake.log;
  EXPECT_EQ(log.front(), "enter apartment");
  EXPECT_EQ(log.back(), "leave apartment");
  for (const auto& entry : log) {
    EXPECT_FALSE(entry.starts_with("create")) << entry;
    EXPECT_NE(entry, "release");
    EXPECT_EQ(entry.find("Option"), std::string::npos) << entry;
  }
  EXPECT_EQ(args.status_code, 201);
  EXPECT_EQ(mine.use_count(), 2);  // ours and the copy in args.request_object
  EXPECT_EQ(invoke(mine, "Status", InvokeKind::property_get), Variant(std::int32_t{201}));
}

TEST(WebRequest, EmptyHandedInHandleFailsEveryOperationSilently) {
  RecordingPlatform fake;
  const auto platform = fake.platform();
  WebRequestArgs args;
  args.url = "http://h/";
  args.request_object = ObjectHandle{};
  args.status_code = 200;
  args.response_headers = "old";
  args.response_cookies = "old=1";
  args.cookies = "x=1;  y=2; x=3";
  EXPECT_TRUE(web_request(args, platform).empty());
  EXPECT_EQ(*fake.log, (CallLog{"enter apartment", "leave apartment"}));
  EXPECT_EQ(args.status_code, 0);
  EXPECT_EQ(args.response_headers, "");
  EXPECT_EQ(args.response_cookies, "");
  EXPECT_EQ(args.cookies, "x=1; y=2");
  EXPECT_FALSE(args.extra_headers.empty());
}

TEST(WebRequest, CreationFailureTouchesNoArgument) {
  RecordingPlatform fake;
  fake.creation_fails = true;
  const auto platform = fake.platform();
  WebRequestArgs args;
  args.url = "http://h/";
  args.method = 1;
  args.cookies = "a = 1;  b=2";
  args.response_cookies = "rc";
  args.extra_headers = "X: 1";
  args.response_headers = "rh";
  args.status_code = 200;
  args.spoof_client_ip = 1;
  const WebRequestArgs before = args;
  EXPECT_TRUE(web_request(args, platform).empty());
  EXPECT_EQ(*fake.log, (CallLog{"enter apartment", created, "leave apartment"}));
  EXPECT_EQ(args.cookies, before.cookies);
  EXPECT_EQ(args.response_cookies, before.response_cookies);
  EXPECT_EQ(args.extra_headers, before.extra_headers);
  EXPECT_EQ(args.response_headers, before.response_headers);
  EXPECT_EQ(args.status_code, before.status_code);
}

// A thread the platform could not bring into its apartment (one already in
// the other kind) still has its exchange, and is not taken out of an
// apartment it never entered.
TEST(WebRequest, ApartmentNotEnteredIsNotLeft) {
  RecordingPlatform fake;
  fake.apartment_refused = true;
  fake.answers.status = std::int32_t{200};
  const auto platform = fake.platform();
  WebRequestArgs args;
  args.url = "http://h/";
  web_request(args, platform);
  EXPECT_EQ(args.status_code, 200);
  const CallLog& log = *fake.log;
  EXPECT_EQ(log.front(), "enter apartment");
  EXPECT_EQ(log.back(), "release");
  EXPECT_EQ(std::count(log.begin(), log.end(), "leave apartment"), 0);
}

TEST(WebRequest, PlatformWithoutFunctionsIsACreationFailure) {
  WebRequestArgs args;
  args.url = "http://h/";
  args.status_code = 200;
  EXPECT_TRUE(web_request(args, AutomationPlatform{}).empty());
  EXPECT_EQ(args.status_code, 200);
}

// The object's reason is read only when asked and only after an exchange
// without a status; the window never asks, so its calls stay as they were.
TEST(WebRequest, FailureReasonIsReadOnlyWhenAskedAfterNoStatus) {
  struct Case {
    const char* name;
    bool asked;
    Variant status;
    bool read;
  };
  const Case cases[] = {
      {"asked_no_status", true, Variant(), true},
      {"asked_answered", true, 200.0, false},
      {"not_asked_no_status", false, Variant(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform fake;
    fake.answers.status = c.status;
    const auto platform = fake.platform();
    WebRequestArgs args;
    args.url = "http://h/";
    args.read_failure_reason = c.asked;
    web_request(args, platform);
    const auto reads = slice(*fake.log, "get Status", "release");
    const CallLog with_reads = {"get Status", "get FailureReason", "get FailureCode", "release"};
    const CallLog without = {"get Status", "release"};
    EXPECT_EQ(reads, c.read ? with_reads : without);
    // The recording object knows no such member: it cannot tell.
    EXPECT_EQ(args.failure_reason, c.read ? FailureReason::other : FailureReason::none);
    EXPECT_EQ(args.failure_code, 0);
  }
}

}  // namespace
}  // namespace fuelcard
