// web_request with the libcurl request object against the loopback shop: the
// shared request-object cases, and what only this object promises on top
// (the exact bytes on the wire, large bodies, the redirect limit, the proxy,
// many threads, time-outs).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cookie_cases.h"
#include "loopback_shop.h"
#include "test_support/request_object_cases.h"
#include "web/web_request.h"

namespace fuelcard {

const test_support::Shop& test_support::conformance_shop() {
  static const Shop shop{
      [](std::string_view path) -> Text { return web_tests::loopback_shop().url(path); },
      test_support::loopback_url(test_support::refusing_port(), "/")};
  return shop;
}

namespace {

using test_support::RecordingServer;
using test_support::Reply;
using web_tests::loopback_shop;
using Clock = std::chrono::steady_clock;

const std::string user_agent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

class WebHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_web_platform();
    loopback_shop();
  }
};

Bytes every_byte_value(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

TEST_F(WebHttp, PostGoesOnTheWireWithOnlyTheHeadersAskedFor) {
  RecordingServer wire([](const auto&) {
    return Reply{.raw = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok"};
  });
  WebRequestArgs args;
  args.url = wire.url("/check?id=1");
  args.method = 1;
  args.post_text = "productId=1&inventoryId=2";
  args.cookies = "a=1; b=2";
  args.extra_headers = "X-Custom: yes\r\nX-Empty:";
  const Bytes body = web_request(args);
  EXPECT_EQ(wire.last_request().raw,
            "POST /check?id=1 HTTP/1.1\r\n"
            "Host: " +
                wire.host() +
                "\r\n"
                "Cookie: a=1; b=2\r\n"
                "X-Custom: yes\r\n"
                "X-Empty:\r\n"
                "Accept: */*\r\n"
                "Referer: " +
                wire.url("/check?id=1") +
                "\r\n"
                "Accept-Language: zh-cn\r\n"
                "User-Agent: " +
                user_agent +
                "\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 25\r\n"
                "\r\n"
                "productId=1&inventoryId=2");
  EXPECT_EQ(to_text(body), "ok");
  EXPECT_EQ(args.status_code, 201);
  EXPECT_EQ(args.response_headers, "Content-Length: 2\r\nX-A: 1\r\n\r\n");
}

TEST_F(WebHttp, LargeByteBodyGoesVerbatimWithoutExpect) {
  WebRequestArgs args;
  args.url = loopback_shop().url("/echo");
  args.method = 1;
  args.post_bytes = every_byte_value(2'000'000);  // past libcurl's threshold for Expect
  args.extra_headers = "Content-Type: application/octet-stream";
  const Bytes body = web_request(args);
  const auto echoed = test_support::echoed_request(body);
  EXPECT_EQ(echoed.count("Content-Length: 2000000"), 1);
  EXPECT_TRUE(std::none_of(echoed.header_lines.begin(), echoed.header_lines.end(),
                           [](const std::string& line) { return line.starts_with("Expect"); }));
  EXPECT_TRUE(echoed.body == std::string(args.post_bytes.begin(), args.post_bytes.end()));
  EXPECT_EQ(args.status_code, 200);
}

TEST_F(WebHttp, GetSendsNoBodyAndNoLength) {
  WebRequestArgs get;
  get.url = loopback_shop().url("/echo");
  const auto echoed = test_support::echoed_request(web_request(get));
  EXPECT_EQ(echoed.request_line, "GET /echo HTTP/1.1");
  EXPECT_EQ(echoed.body, "");
  EXPECT_TRUE(
      std::none_of(echoed.header_lines.begin(), echoed.header_lines.end(),
                   [](const std::string& line) { return line.starts_with("Content-Length"); }));
  EXPECT_EQ(echoed.count("Content-Type: application/x-www-form-urlencoded"), 1);
}

TEST_F(WebHttp, RedirectsFollowedUpToTen) {
  struct Case {
    const char* name;
    const char* path;
    std::int32_t status;
    const char* body;
  };
  const Case cases[] = {
      {"ten_followed", "/hop/10", 200, "landed"},
      {"eleventh_fails", "/hop/11", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebRequestArgs args;
    args.url = loopback_shop().url(c.path);
    EXPECT_EQ(to_text(web_request(args)), c.body);
    EXPECT_EQ(args.status_code, c.status);
  }
}

TEST_F(WebHttp, SeeOtherAfterPostFetchesWithGet) {
  WebRequestArgs args;
  args.url = loopback_shop().url("/see-other");
  args.method = 1;
  args.post_text = "x=1";
  web_request(args);
  EXPECT_EQ(args.status_code, 200);
  EXPECT_NE(args.response_headers.find("X-Method: GET"), std::string::npos);
}

TEST_F(WebHttp, CookieCasesEndToEnd) {
  const auto& cases = web_tests::cookie_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    WebRequestArgs args;
    args.url = loopback_shop().url("/cookies/" + std::to_string(i));
    args.cookies = cases[i].cookies_before;
    web_request(args);
    EXPECT_EQ(args.status_code, 200);
    EXPECT_EQ(args.cookies, cases[i].cookies_after);
    EXPECT_EQ(args.response_cookies, cases[i].response_cookies_after);
  }
}

TEST_F(WebHttp, PeerThatNeverAnswersEndsNearTheTimeOut) {
  // A small body waits for an answer; a large one stalls while going out,
  // since the peer never reads.
  for (const std::size_t body_size : {std::size_t{3}, std::size_t{64} << 20}) {
    SCOPED_TRACE(body_size);
    const test_support::SilentListener silent;
    WebRequestArgs args;
    args.url = silent.url("/echo");
    args.method = 1;
    args.post_bytes = Bytes(body_size, 'x');
    args.timeout_seconds = 1;
    args.status_code = 200;
    const auto start = Clock::now();
    const Bytes body = web_request(args);
    const auto elapsed = Clock::now() - start;
    test_support::expect_failed_exchange(args, body);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
  }
}

TEST_F(WebHttp, ProxyGetsTheAbsoluteUrlAndTheCredentials) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    std::int32_t status;
    const char* body;
  };
  const Case cases[] = {
      {"right_credentials", test_support::proxy_user, test_support::proxy_password, 200,
       "proxied p=1"},
      {"wrong_password", test_support::proxy_user, "nope", 407, "auth"},
      {"no_credentials", "", "", 407, "auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebRequestArgs args;
    args.url = "http://127.0.0.1:1/inventory?x=1";  // only ever named to the proxy
    args.method = 1;
    args.post_text = "p=1";
    args.proxy_address = loopback_shop().host();
    args.proxy_user = c.user;
    args.proxy_password = c.password;
    EXPECT_EQ(to_text(web_request(args)), c.body);
    EXPECT_EQ(args.status_code, c.status);
    const auto seen = loopback_shop().last_request();
    EXPECT_EQ(seen.target(), "http://127.0.0.1:1/inventory?x=1");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:1");
    std::vector<std::string> names;
    for (const std::string& line : seen.header_lines)
      names.push_back(line.substr(0, line.find(':')));
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {
        "Accept", "Accept-Language", "Content-Length", "Content-Type",
        "Host",   "Referer",         "User-Agent"};
    if (*c.user) expected.insert(expected.begin() + 5, "Proxy-Authorization");
    EXPECT_EQ(names, expected);
  }
}

TEST_F(WebHttp, ThirtyTwoThreadsAtOnceEachGetTheirOwnAnswer) {
  constexpr int threads = 32;
  std::vector<std::thread> workers;
  std::vector<Text> answers(threads);
  std::vector<std::int32_t> statuses(threads);
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([i, &answers, &statuses] {
      WebRequestArgs args;
      args.url = loopback_shop().url("/echo");
      args.method = 1;
      args.post_text = "worker=" + std::to_string(i);
      args.spoof_client_ip = 1;
      answers[i] = test_support::echoed_request(web_request(args)).body;
      statuses[i] = args.status_code;
    });
  }
  for (auto& worker : workers) worker.join();
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(answers[i], "worker=" + std::to_string(i));
    EXPECT_EQ(statuses[i], 200);
  }
}

TEST_F(WebHttp, HandedInObjectServesTwoRequestsAndKeepsItsRedirectSetting) {
  const ObjectHandle object = native_platform().create_object(request_prog_id);
  ASSERT_TRUE(object);
  WebRequestArgs first;
  first.url = loopback_shop().url("/hop/1");
  first.no_redirect = true;
  first.request_object = object;
  web_request(first);
  EXPECT_EQ(first.status_code, 302);

  WebRequestArgs second;  // Option is not written again: the object still does not follow
  second.url = loopback_shop().url("/hop/1");
  second.request_object = object;
  web_request(second);
  EXPECT_EQ(second.status_code, 302);
  EXPECT_EQ(object.use_count(), 3);
}

}  // namespace
}  // namespace fuelcard
