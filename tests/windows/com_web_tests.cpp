// web_request through Wine's real WinHttpRequest object against the loopback
// server of wire_server.cpp (its port in FUELCARD_TEST_PORT): what reaches the
// wire, and what comes back from it.
//
// Wine's object is known to differ from the Windows one in two places, which
// are therefore not tested here: it does not end a request at the receive
// time-out, and it handles redirects of POST requests differently.
//
// Threading: the test thread only; each web_request holds its own apartment.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/automation.h"
#include "web/web_request.h"

namespace fuelcard {
namespace {

std::string port() {
  const char* value = std::getenv("FUELCARD_TEST_PORT");
  return value != nullptr ? value : "";
}

Text url(std::string_view path) { return "http://127.0.0.1:" + port() + std::string(path); }

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The echo answer: the request line and headers, then the body after "\n\n".
struct Echo {
  std::string head;
  std::string body;
};
Echo split_echo(const Bytes& answer) {
  const std::string text = as_string(answer);
  const std::size_t gap = text.find("\n\n");
  if (gap == std::string::npos) return {text, ""};
  return {text.substr(0, gap + 1), text.substr(gap + 2)};
}

int count(std::string_view text, std::string_view part) {
  int found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

class WinHttpWire : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(port().empty()) << "run under with_server.sh"; }
};

TEST_F(WinHttpWire, PostCarriesBodyAndCompletedHeaders) {
  WebRequestArgs args;
  args.url = url("/echo");
  args.method = 1;
  args.post_text = "productId=1000000000005053&inventoryId=1000000019150234";
  args.cookies = "c=3; d=4";
  args.extra_headers = "X-Extra: yes";
  const Echo echo = split_echo(web_request(args));

  EXPECT_EQ(args.status_code, 200);
  EXPECT_EQ(echo.head.substr(0, echo.head.find('\n')), "POST /echo");
  EXPECT_EQ(echo.body, "productId=1000000000005053&inventoryId=1000000019150234");
  const std::vector<std::string> sent = {
      "X-Extra: yes\n",
      "Accept: */*\n",
      "Referer: " + args.url + "\n",
      "Accept-Language: zh-cn\n",
      "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\n",
      "Content-Type: application/x-www-form-urlencoded\n",
      "Cookie: c=3; d=4\n"};
  for (const std::string& line : sent) {
    EXPECT_EQ(count(echo.head, line), 1) << line << "in\n" << echo.head;
  }
  // The header block of the answer, lines ended by CR LF.
  EXPECT_NE(args.response_headers.find("X-Wire: yes\r\n"), Text::npos) << args.response_headers;
}

TEST_F(WinHttpWire, ByteBodyGoesOutWholeAndWinsOverText) {
  WebRequestArgs args;
  args.url = url("/echo");
  args.method = 1;
  args.post_text = "not this";
  args.post_bytes = {0xB2, 0xE9, 0x00, 0xD1, 0xAF};
  const Echo echo = split_echo(web_request(args));
  EXPECT_EQ(echo.body, std::string("\xB2\xE9\0\xD1\xAF", 5));
}

TEST_F(WinHttpWire, OtherMethodsAreGet) {
  WebRequestArgs args;
  args.url = url("/echo");
  args.method = 2;
  const Echo echo = split_echo(web_request(args));
  EXPECT_EQ(echo.head.substr(0, echo.head.find('\n')), "GET /echo");
  EXPECT_EQ(echo.body, "");
}

TEST_F(WinHttpWire, SetCookieLinesAreCapturedWhateverTheirCase) {
  WebRequestArgs args;
  args.url = url("/cookies");
  web_request(args);
  EXPECT_EQ(args.response_cookies, "a=1;b=2");
  EXPECT_EQ(count(args.response_headers, "Set-Cookie: "), 2) << args.response_headers;
  EXPECT_EQ(count(args.response_headers, "set-cookie"), 0);
}

TEST_F(WinHttpWire, ErrorStatusComesBackWithItsBody) {
  WebRequestArgs args;
  args.url = url("/teapot");
  const Bytes body = web_request(args);
  EXPECT_EQ(args.status_code, 418);
  EXPECT_EQ(as_string(body), "short and stout");
}

TEST_F(WinHttpWire, BodyWithZeroBytesIsReturnedWhole) {
  WebRequestArgs args;
  args.url = url("/binary");
  EXPECT_EQ(web_request(args), (Bytes{'a', 0x00, 'b', 0xFF}));
}

TEST_F(WinHttpWire, RedirectSwitchDecidesWhetherAGetRedirectIsFollowed) {
  struct Row {
    const char* name;
    bool no_redirect;
    std::int32_t status;
    std::string body;
  };
  for (const Row& row :
       {Row{"followed", false, 200, "arrived"}, Row{"stopped_by_option_6", true, 302, "moved"}}) {
    WebRequestArgs args;
    args.url = url("/redirect");
    args.no_redirect = row.no_redirect;
    const Bytes body = web_request(args);
    EXPECT_EQ(args.status_code, row.status) << row.name;
    EXPECT_EQ(as_string(body), row.body) << row.name;
  }
}

// The object has no SetProxyCredentials; it is carried onto SetCredentials,
// which the object takes only after Open. Flag 0 (for the server) lets the
// loopback server see the credentials arrive.
TEST_F(WinHttpWire, ProxyCredentialsBecomeCredentialsBeforeOrAfterOpen) {
  struct Row {
    const char* name;
    bool before_open;
    bool after_open;
    std::int32_t status;
  };
  for (const Row& row : {Row{"before_open", true, false, 200}, Row{"after_open", false, true, 200},
                         Row{"none", false, false, 401}}) {
    const AutomationPlatform& platform = native_platform();
    platform.enter_apartment();
    {
      ObjectHandle object = platform.create_object(request_prog_id);
      ASSERT_TRUE(object);
      const auto credentials = [&] {
        invoke(object, "SetProxyCredentials", InvokeKind::method,
               {Text("user"), Text("pw"), std::int32_t{0}});
      };
      if (row.before_open) credentials();
      invoke(object, "Open", InvokeKind::method, {Text("GET"), url("/auth"), false});
      if (row.after_open) credentials();
      invoke(object, "Send", InvokeKind::method, {Text()});
      EXPECT_EQ(invoke(object, "Status", InvokeKind::property_get), Variant(row.status))
          << row.name;
      if (row.status == 200) {
        const Variant body = invoke(object, "ResponseBody", InvokeKind::property_get);
        ASSERT_TRUE(std::holds_alternative<Bytes>(body)) << row.name;
        EXPECT_EQ(count(as_string(std::get<Bytes>(body)), "Authorization: Basic dXNlcjpwdw==\n"), 1)
            << row.name;
      }
    }
    platform.leave_apartment();
  }
}

TEST_F(WinHttpWire, RefusedConnectionFailsQuietly) {
  WebRequestArgs args;
  args.url = "http://127.0.0.1:1/nothing-listens";
  args.status_code = 200;
  args.response_headers = "old";
  EXPECT_TRUE(web_request(args).empty());
  EXPECT_EQ(args.status_code, 0);
  EXPECT_EQ(args.response_headers, "");
}

TEST_F(WinHttpWire, HandedInObjectStaysTheCallersAndUsable) {
  const AutomationPlatform& platform = native_platform();
  platform.enter_apartment();
  {
    ObjectHandle object = platform.create_object(request_prog_id);
    ASSERT_TRUE(object);
    for (int round = 0; round < 2; ++round) {
      WebRequestArgs args;
      args.url = url("/teapot");
      args.request_object = object;
      web_request(args);
      EXPECT_EQ(args.status_code, 418) << round;
    }
    EXPECT_EQ(object.use_count(), 1);
    EXPECT_EQ(invoke(object, "status", InvokeKind::property_get), Variant(std::int32_t{418}));
    EXPECT_EQ(invoke(object, "NoSuchMember", InvokeKind::method), Variant());
  }
  platform.leave_apartment();
}

// Texts cross to the object through the ANSI code page, GBK here: a GBK
// header value reaches the wire as the same two characters (Wine's object
// writes header values in UTF-8).
TEST_F(WinHttpWire, TextsCrossThroughTheGbkCodePage) {
  ASSERT_EQ(GetACP(), 936u);
  WebRequestArgs args;
  args.url = url("/echo");
  args.extra_headers = "X-Query: \xB2\xE9\xD1\xAF";  // 查询 in GBK
  const Echo echo = split_echo(web_request(args));
  EXPECT_EQ(count(echo.head, "X-Query: \xE6\x9F\xA5\xE8\xAF\xA2"), 1) << echo.head;
}

TEST(WinHttpPlatform, OnlyTheRequestObjectIsMade) {
  const AutomationPlatform& platform = native_platform();
  platform.enter_apartment();
  EXPECT_TRUE(platform.create_object(request_prog_id));
  EXPECT_FALSE(platform.create_object("No.Such.Object.1"));
  platform.leave_apartment();
}

}  // namespace
}  // namespace fuelcard
