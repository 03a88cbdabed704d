// The classified check over the real libcurl object: why there was no
// answer, told by real shops that refuse, hang, reset or send too much.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../web/recording_object.h"
#include "monitor/check.h"
#include "monitor/inventory.h"
#include "test_support/named_rows.h"
#include "test_support/real_parts.h"
#include "test_support/recording_server.h"

namespace fuelcard {
namespace {

using test_support::RecordingServer;
using test_support::Reply;

const WatchItem fuel_card{std::string(fuel_card_product_id), std::string(fuel_card_inventory_id),
                          "fuel card"};

using web_tests::CallLog;
using web_tests::RecordingPlatform;

// Options for a check of url's shop, straight there, with a time-out of 1 s.
CheckOptions direct_options(const Text& url) {
  CheckOptions options;
  const std::size_t path_start = url.find('/', url.find("://") + 3);
  options.shop = *parse_shop_address(url.substr(0, path_start));
  options.timeout_seconds = 1;
  options.connection.proxy = ProxyChoice::none;
  return options;
}

CheckResult check_with_reason(const Text& url) {
  ItemSession session;
  return check_item(fuel_card, direct_options(url), session);
}

TEST(ShopAddressTest, HostWithOrWithoutScheme) {
  struct Row {
    const char* text;
    std::optional<Scheme> scheme;  // none: refused
    const char* host;
  };
  const Row rows[] = {
      {"shop.example", Scheme::http, "shop.example"},
      {"shop.example:8080", Scheme::http, "shop.example:8080"},
      {"http://127.0.0.1:18080", Scheme::http, "127.0.0.1:18080"},
      {"https://shop.example", Scheme::https, "shop.example"},
      {"HTTPS://shop.example:8443", Scheme::https, "shop.example:8443"},
      {"https://", std::nullopt, ""},
      {"ftp://shop.example", std::nullopt, ""},
      {"https://shop.example/path", std::nullopt, ""},
      {"https://user@shop.example", std::nullopt, ""},
      {"https://shop.example:0", std::nullopt, ""},
      {"http:/shop.example", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto shop = parse_shop_address(row.text);
    ASSERT_EQ(shop.has_value(), row.scheme.has_value());
    if (!shop) continue;
    EXPECT_EQ(shop->scheme, *row.scheme);
    EXPECT_EQ(shop->host, row.host);
  }
  EXPECT_EQ(shop_endpoint_url({Scheme::https, "shop.example:8443"}),
            "https://shop.example:8443/exchangecenter/orderCheckInventory.jhtml");
  EXPECT_EQ(shop_endpoint_url({Scheme::http, "shop.example"}),
            "http://shop.example/exchangecenter/orderCheckInventory.jhtml");
}

// The settings go onto the object before the window's calls; the object is
// made once and kept, or made and released for every check with
// fresh_connection; the cookies an answer sets go with the next check.
TEST(CheckSession, SettingsKeptObjectAndCookiesOnTheRequestObject) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh" : "kept");
    RecordingPlatform fake;
    fake.answers = {Bytes{'{', '"', 'i', 'n', 'v', 'e', 'n', 't', '"', ':', '4', ','},
                    Text("Set-Cookie: sid=77; Path=/\r\n\r\n"), std::int32_t{200}};
    CheckOptions options;
    options.shop = {Scheme::https, "shop.example"};
    options.timeout_seconds = 2;
    options.fresh_connection = fresh;
    options.connection.proxy = ProxyChoice::named;
    options.connection.proxy_url = "socks5h://127.0.0.1:1080";
    options.connection.proxy_user = "user";
    options.connection.proxy_password = "secret";
    options.connection.no_proxy = "localhost";
    options.connection.ca_file = "/etc/ca.pem";
    ItemSession session;
    session.cookies = "old=1";
    const CheckResult first = check_item(fuel_card, options, session, fake.platform());
    EXPECT_EQ(first.outcome, Outcome::stock);
    EXPECT_TRUE(first.cookies_changed);
    EXPECT_EQ(session.cookies, "sid=77; old=1");
    const CheckResult second = check_item(fuel_card, options, session, fake.platform());
    EXPECT_FALSE(second.cookies_changed);
    EXPECT_EQ(session.request == nullptr, fresh);

    // The calls that tell the story: creations, settings, the cookies sent
    // and releases, in order.
    CallLog story;
    for (const std::string& entry : *fake.log) {
      const bool header = entry.starts_with("SetRequestHeader");
      if (entry.starts_with("create") || entry.starts_with("put") || entry == "release" ||
          (entry.starts_with("Set") && !header) ||
          (header && entry.find("Cookie") != std::string::npos)) {
        story.push_back(entry);
      }
    }
    const CallLog settings = {
        "SetProxy(2, \"socks5h://127.0.0.1:1080\")", "SetProxyCredentials(\"user\", \"secret\", 1)",
        "put Option[102] = \"localhost\"",           "put Option[4] = 0",
        "put Option[100] = \"/etc/ca.pem\"",         "put Option[101] = 2000",
        "SetTimeouts(2000, 2000, 2000, 2000)",
    };
    CallLog expected;
    for (int check = 0; check < 2; ++check) {
      if (check == 0 || fresh) expected.push_back("create WinHttp.WinHttpRequest.5.1");
      expected.insert(expected.end(), settings.begin(), settings.end());
      expected.push_back(check == 0 ? "SetRequestHeader(\"Cookie\", \"old=1\")"
                                    : "SetRequestHeader(\"Cookie\", \"sid=77; old=1\")");
      if (fresh) expected.push_back("release");
    }
    EXPECT_EQ(story, expected);
  }
}

// A 407 through a proxy is the proxy's refusal, not the shop's answer.
TEST(CheckSession, A407ThroughAProxyIsNoAnswer) {
  for (const ProxyChoice proxy :
       {ProxyChoice::named, ProxyChoice::environment, ProxyChoice::none}) {
    RecordingPlatform fake;
    fake.answers = {Bytes{}, Text("\r\n"), std::int32_t{407}};
    CheckOptions options;
    options.shop = {Scheme::http, "shop.example"};
    options.connection.proxy = proxy;
    options.connection.proxy_url = "http://127.0.0.1:3128";
    ItemSession session;
    const CheckResult result = check_item(fuel_card, options, session, fake.platform());
    if (proxy == ProxyChoice::none) {
      EXPECT_EQ(result.outcome, Outcome::http_error);
      EXPECT_EQ(result.status, 407);
    } else {
      EXPECT_EQ(result.outcome, Outcome::no_answer);
      EXPECT_EQ(result.reason, FailureReason::proxy_auth);
    }
  }
}

// Answers that are none, or only half of one, from a raw shop; the other
// ways of failing are told by the real parts (connection_test.cpp).
TEST(CheckReason, BrokenAnswersHaveTheirReason) {
  std::string many_lines = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i) {
    many_lines += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  }
  struct Row {
    const char* name;
    Reply reply;
    Outcome outcome;
    FailureReason reason;
  };
  const Row rows[] = {
      {"body_cut_short", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"invent\":"},
       Outcome::no_answer, FailureReason::reset},
      {"header_line_too_long",
       Reply{.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'a') +
                    "\r\nContent-Length: 2\r\n\r\nok"},
       Outcome::no_answer, FailureReason::too_large},
      {"header_block_too_large", Reply{.raw = many_lines + "Content-Length: 2\r\n\r\nok"},
       Outcome::no_answer, FailureReason::too_large},
      {"status_out_of_range", Reply{.raw = "HTTP/1.1 1000 Odd\r\nContent-Length: 2\r\n\r\nok"},
       Outcome::no_answer, FailureReason::other},
      // A shop's own 407 is an answer: without a proxy there is none to blame.
      {"shop_answers_407", Reply{407, "{}"}, Outcome::http_error, FailureReason::none},
      {"answer", Reply{200, "{\"invent\":3,"}, Outcome::stock, FailureReason::none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RecordingServer server([&](const auto&) { return row.reply; });
    const CheckResult result = check_with_reason(inventory_url(server.host()));
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(failure_reason_name(result.reason), failure_reason_name(row.reason));
    if (row.reason != FailureReason::none) {
      EXPECT_NE(result.failure_code, 0);
    }
  }
}

// A cookie file's matching cookies go with the check; the cookies the shop
// sets join them and are what a jar keeps.
TEST(CheckCookies, FromTheFileToTheShopAndBackToTheJar) {
  const RecordingServer server([](const auto&) {
    return Reply{200, "{\"invent\":2,", {}, {"Set-Cookie: sid=9; Path=/"}};
  });
  const CookieFile file = parse_cookie_file(
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tkept\t1\n"
      "127.0.0.1\tFALSE\t/\tFALSE\t1000\texpired\t1\n"
      "shop.example\tFALSE\t/\tFALSE\t0\twrong_host\t1\n"
      "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecure_only\t1\n"
      "127.0.0.1\tFALSE\t/account\tFALSE\t0\tother_path\t1\n");
  CheckOptions options = direct_options(inventory_url(server.host()));
  ItemSession session;
  session.cookies = shop_cookies(file.cookies, options.shop, 1'800'000'000);
  EXPECT_EQ(session.cookies, "kept=1");
  const CheckResult result = check_item(fuel_card, options, session);
  EXPECT_EQ(result.stock, 2);
  EXPECT_EQ(server.last_request().header("Cookie"), "kept=1");
  EXPECT_TRUE(result.cookies_changed);
  EXPECT_EQ(format_cookie_file(jar_cookies(session, options.shop)),
            "# Netscape HTTP Cookie File\n"
            "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\t9\n"
            "127.0.0.1\tFALSE\t/\tFALSE\t0\tkept\t1\n");
  // Over HTTPS the secure cookie goes too.
  options.shop.scheme = Scheme::https;
  EXPECT_EQ(shop_cookies(file.cookies, options.shop, 1'800'000'000), "kept=1; secure_only=1");
}

// Extra headers take the place of the request's own of the same name on the
// wire; refused lines go nowhere.
TEST(CheckHeaders, ExtraHeadersReplaceTheCompletedOnes) {
  const RecordingServer server([](const auto&) { return Reply{200, "{\"invent\":1,"}; });
  CheckOptions options = direct_options(inventory_url(server.host()));
  options.extra_headers = {"user-agent: Bot/1", "Accept-Language: en", "X-Shop: yes",
                           "X-Bad: 1\r\nX-Injected: 1", "Content-Length: 0"};
  ItemSession session;
  EXPECT_EQ(check_item(fuel_card, options, session).stock, 1);
  const auto seen = server.last_request();
  const auto count = [&](std::string_view prefix) {
    return std::count_if(seen.header_lines.begin(), seen.header_lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
  };
  EXPECT_EQ(seen.header("User-Agent"), "Bot/1");
  EXPECT_EQ(count("User-Agent:"), 1);
  EXPECT_EQ(seen.header("Accept-Language"), "en");
  EXPECT_EQ(count("Accept-Language:"), 1);
  EXPECT_EQ(seen.header("X-Shop"), "yes");
  EXPECT_EQ(seen.header("Referer"), inventory_url(server.host()));
  EXPECT_EQ(count("X-Bad"), 0);
  EXPECT_EQ(count("X-Injected"), 0);
  EXPECT_EQ(seen.header("Content-Length"), "55");
}

TEST(CheckReason, TextsForPeople) {
  const std::pair<FailureReason, const char*> texts[] = {
      {FailureReason::none, ""},
      {FailureReason::refused, "connection refused"},
      {FailureReason::host_not_found, "host not found"},
      {FailureReason::timeout, "no answer within 15 s"},
      {FailureReason::tls, "certificate not trusted (TLS failed)"},
      {FailureReason::reset, "connection reset"},
      {FailureReason::proxy, "proxy failed"},
      {FailureReason::proxy_auth, "proxy refused the credentials"},
      {FailureReason::too_large, "answer headers too large"},
      {FailureReason::other, "no answer"},
  };
  for (const auto& [reason, text] : texts) {
    EXPECT_EQ(no_answer_text(reason, std::chrono::seconds(15)), text);
  }
}

// Dates past what a nanosecond clock holds (2262-04-11) are still the
// future: the hour's cap, never the past.
TEST(RetryAfterDate, FarFutureDatesMeanTheCap) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  for (const char* date : {"Sat, 12 Apr 2262 00:00:00 GMT", "Mon, 01 Jan 2300 00:00:00 GMT",
                           "Fri, 31 Dec 9999 23:59:59 GMT", "Fri Dec 31 23:59:59 9999"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(retry_after_delay(date, now), seconds(3600));
    const CheckResult result =
        classify_answer({}, 503, std::string("Retry-After: ") + date + "\r\n", now);
    EXPECT_EQ(result.retry_after, seconds(3600));
  }
  // Just inside the clock's range, and the seconds still counted exactly.
  EXPECT_EQ(retry_after_delay("Sun, 06 Nov 1994 08:49:38 GMT", now), seconds(1));
  EXPECT_EQ(retry_after_delay("Sun, 06 Nov 1994 08:49:37 GMT", now), seconds(0));
  EXPECT_EQ(retry_after_delay("Thu, 10 Apr 2262 00:00:00 GMT", now), seconds(3600));
}

}  // namespace
}  // namespace fuelcard
