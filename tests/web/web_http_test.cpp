// web_request with the libcurl request object against a real server on
// 127.0.0.1: what arrives on the wire and what the caller gets back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cookie_cases.h"
#include "loopback_server.h"
#include "web/web_request.h"

#if defined(__SANITIZE_THREAD__)
// Debian's test server library is built without the thread sanitizer, which
// then sees only part of what the server's worker threads do (the string
// functions it intercepts, not the library's own accesses) and reports races
// between those workers inside the library. Only reports raised from inside
// that library are left out; our code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace fuelcard {
namespace {

using testing::loopback_server;
using Clock = std::chrono::steady_clock;

const std::string user_agent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

class WebHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_web_platform();
    loopback_server();
  }
};

Bytes every_byte_value(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

TEST_F(WebHttp, PostGoesOnTheWireWithOnlyTheHeadersAskedFor) {
  testing::WireCapture wire("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok");
  WebRequestArgs args;
  args.url = wire.url("/check?id=1");
  args.method = 1;
  args.post_text = "productId=1&inventoryId=2";
  args.cookies = "a=1; b=2";
  args.extra_headers = "X-Custom: yes\r\nX-Empty:";
  const Bytes body = web_request(args);
  const std::string port = std::to_string(wire.port());
  EXPECT_EQ(wire.request(),
            "POST /check?id=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\n"
                "Cookie: a=1; b=2\r\n"
                "X-Custom: yes\r\n"
                "X-Empty:\r\n"
                "Accept: */*\r\n"
                "Referer: http://127.0.0.1:" +
                port +
                "/check?id=1\r\n"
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
  args.url = loopback_server().url("/echo");
  args.method = 1;
  args.post_bytes = every_byte_value(2'000'000);  // past libcurl's threshold for Expect
  args.extra_headers = "Content-Type: application/octet-stream";
  const Bytes body = web_request(args);
  const auto seen = loopback_server().last_request();
  EXPECT_EQ(seen.header("Expect"), "<none>");
  EXPECT_EQ(seen.header("Content-Length"), "2000000");
  EXPECT_TRUE(seen.body == std::string(args.post_bytes.begin(), args.post_bytes.end()));
  EXPECT_EQ(args.status_code, 200);
  EXPECT_TRUE(body == args.post_bytes);
}

TEST_F(WebHttp, TextBodyAndGetGoOutAsTheyAre) {
  WebRequestArgs post;
  post.url = loopback_server().url("/echo");
  post.method = 1;
  post.post_text = "k=\xd3\xcd\xbf\xa8&n=1";
  EXPECT_EQ(to_text(web_request(post)), post.post_text);
  EXPECT_EQ(loopback_server().last_request().body, post.post_text);

  WebRequestArgs get;
  get.url = loopback_server().url("/echo");
  get.post_text = "";
  web_request(get);
  const auto seen = loopback_server().last_request();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.header("Content-Length"), "<none>");
  EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(get.status_code, 200);
}

TEST_F(WebHttp, RedirectsFollowedUpToTenOrNotAtAll) {
  struct Case {
    const char* name;
    const char* path;
    bool no_redirect;
    std::int32_t status;
    const char* body;
    const char* header_present;
    const char* header_absent;
  };
  const Case cases[] = {
      {"followed", "/hop/3", false, 200, "landed", "X-Final: yes\r\n", "Location"},
      {"ten_followed", "/hop/10", false, 200, "landed", "X-Final: yes\r\n", "Location"},
      {"eleventh_fails", "/hop/11", false, 0, "", "", "X-Final"},
      {"not_followed", "/hop/3", true, 302, "", "Location: /hop/2\r\n", "X-Final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebRequestArgs args;
    args.url = loopback_server().url(c.path);
    args.no_redirect = c.no_redirect;
    EXPECT_EQ(to_text(web_request(args)), c.body);
    EXPECT_EQ(args.status_code, c.status);
    EXPECT_NE(args.response_headers.find(c.header_present), std::string::npos);
    EXPECT_EQ(args.response_headers.find(c.header_absent), std::string::npos);
  }
}

TEST_F(WebHttp, SeeOtherAfterPostFetchesWithGet) {
  WebRequestArgs args;
  args.url = loopback_server().url("/see-other");
  args.method = 1;
  args.post_text = "x=1";
  web_request(args);
  EXPECT_EQ(args.status_code, 200);
  EXPECT_EQ(loopback_server().last_request().method, "GET");
  EXPECT_NE(args.response_headers.find("X-Method: GET"), std::string::npos);
}

TEST_F(WebHttp, CookieCasesEndToEnd) {
  const auto& cases = testing::cookie_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    WebRequestArgs args;
    args.url = loopback_server().url("/cookies/" + std::to_string(i));
    args.cookies = cases[i].cookies_before;
    web_request(args);
    EXPECT_EQ(args.status_code, 200);
    EXPECT_EQ(args.cookies, cases[i].cookies_after);
    EXPECT_EQ(args.response_cookies, cases[i].response_cookies_after);
  }
}

TEST_F(WebHttp, SetCookieInAnyCaseReachesTheCallerNormalised) {
  WebRequestArgs args;
  args.url = loopback_server().url("/cookies/0");  // the worked example
  web_request(args);
  EXPECT_NE(args.response_headers.find("\r\nSet-Cookie: b=2\r\n"), std::string::npos);
  EXPECT_EQ(args.response_headers.find("set-cookie"), std::string::npos);
}

TEST_F(WebHttp, BodyWithZeroBytesComesBackWhole) {
  WebRequestArgs args;
  args.url = loopback_server().url("/zero");
  EXPECT_EQ(web_request(args), (Bytes{'a', 0, 'b', 0, 0, 'c', 0xff}));
}

TEST_F(WebHttp, ErrorStatusIsAnAnswerLikeAnyOther) {
  WebRequestArgs args;
  args.url = loopback_server().url("/status/404");
  EXPECT_EQ(to_text(web_request(args)), "s");
  EXPECT_EQ(args.status_code, 404);
}

void expect_failed_exchange(const WebRequestArgs& args, const Bytes& body) {
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(args.status_code, 0);
  EXPECT_EQ(args.response_headers, "");
  EXPECT_EQ(args.response_cookies, "");
}

TEST_F(WebHttp, PeerThatNeverAnswersEndsNearTheTimeOut) {
  // A small body waits for an answer; a large one stalls while going out,
  // since the peer never reads.
  for (const std::size_t body_size : {std::size_t{3}, std::size_t{64} << 20}) {
    SCOPED_TRACE(body_size);
    const testing::RawSocket silent(true);
    WebRequestArgs args;
    args.url = silent.url("/echo");
    args.method = 1;
    args.post_bytes = Bytes(body_size, 'x');
    args.timeout_seconds = 1;
    args.status_code = 200;
    const auto start = Clock::now();
    const Bytes body = web_request(args);
    const auto elapsed = Clock::now() - start;
    expect_failed_exchange(args, body);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
  }
}

TEST_F(WebHttp, RefusedConnectionGivesEmptyResultAndStatusZero) {
  const testing::RawSocket refusing(false);
  WebRequestArgs args;
  args.url = refusing.url("/");
  args.status_code = 200;
  args.cookies = "a=1;  b=2";
  const auto start = Clock::now();
  const Bytes body = web_request(args);
  expect_failed_exchange(args, body);
  EXPECT_EQ(args.cookies, "a=1; b=2");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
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
      {"right_credentials", testing::proxy_user, testing::proxy_password, 200, "proxied p=1"},
      {"wrong_password", testing::proxy_user, "nope", 407, "auth"},
      {"no_credentials", "", "", 407, "auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebRequestArgs args;
    args.url = "http://127.0.0.1:1/inventory?x=1";  // only ever named to the proxy
    args.method = 1;
    args.post_text = "p=1";
    args.proxy_address = "127.0.0.1:" + std::to_string(loopback_server().port());
    args.proxy_user = c.user;
    args.proxy_password = c.password;
    EXPECT_EQ(to_text(web_request(args)), c.body);
    EXPECT_EQ(args.status_code, c.status);
    const auto seen = loopback_server().last_request();
    EXPECT_EQ(seen.target, "http://127.0.0.1:1/inventory?x=1");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:1");
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers) names.push_back(name);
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
      args.url = loopback_server().url("/echo");
      args.method = 1;
      args.post_text = "worker=" + std::to_string(i);
      args.spoof_client_ip = 1;
      answers[i] = to_text(web_request(args));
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
  first.url = loopback_server().url("/hop/1");
  first.no_redirect = true;
  first.request_object = object;
  web_request(first);
  EXPECT_EQ(first.status_code, 302);

  WebRequestArgs second;  // Option is not written again: the object still does not follow
  second.url = loopback_server().url("/hop/1");
  second.request_object = object;
  web_request(second);
  EXPECT_EQ(second.status_code, 302);
  EXPECT_EQ(object.use_count(), 3);
}

}  // namespace
}  // namespace fuelcard
