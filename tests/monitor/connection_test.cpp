// Checks with a session over real parts: the demo shop over HTTPS with a
// throwaway CA, Debian's tinyproxy and microsocks as proxies, kept and fresh
// connections counted by the shop, the bound on a whole exchange and the
// shop's session cookie.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/check.h"
#include "monitor/inventory.h"
#include "test_support/real_parts.h"
#include "web/web_request.h"

namespace fuelcard {
namespace {

using monitor_tests::Clock;
using monitor_tests::DemoShopProcess;
using monitor_tests::MicroSocks;
using monitor_tests::TestFolder;
using monitor_tests::TinyProxy;
using monitor_tests::file_text;
using monitor_tests::wait_until;
using monitor_tests::write_file;

const WatchItem fuel_card{std::string(fuel_card_product_id), std::string(fuel_card_inventory_id),
                          "fuel card"};

// Options for the shop, straight there, trusting the folder's CA for HTTPS.
CheckOptions options_for(const DemoShopProcess& shop, Scheme scheme, const TestFolder& folder) {
  CheckOptions options;
  options.shop = {scheme, Text(shop.host())};
  options.timeout_seconds = 5;
  options.connection.proxy = ProxyChoice::none;
  options.connection.ca_file = (folder / "ca.pem").string();
  return options;
}

// The connections the shop has accepted, this question's own included.
long shop_connections(const DemoShopProcess& shop, Scheme scheme, const TestFolder& folder) {
  ConnectionSettings settings;
  settings.proxy = ProxyChoice::none;
  settings.ca_file = (folder / "ca.pem").string();
  WebRequestArgs args;
  args.url = std::string(scheme == Scheme::https ? "https://" : "http://") + shop.host() +
             "/demo/connections";
  args.request_object = checking_platform().create_object(request_prog_id);
  apply_connection_settings(*args.request_object, settings);
  const Bytes body = web_request(args, checking_platform());
  return std::atol(std::string(body.begin(), body.end()).c_str());
}

class RealParts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(monitor_tests::make_certificates(folder)); }
  TestFolder folder;
};

// By default an item's checks share one connection (and one TLS session);
// with fresh_connection each check opens its own, as the window does; a shop
// that closes the connection after each answer still gets good checks, on
// new connections.
TEST_F(RealParts, KeptAndFreshConnections) {
  struct Row {
    const char* name;
    const char* script;
    Scheme scheme;
    bool fresh;
    long connections;  // for all the checks
  };
  constexpr int checks = 5;
  const Row rows[] = {
      {"kept", "5", Scheme::http, false, 1},
      {"fresh", "5", Scheme::http, true, checks},
      {"shop_closes_each_time", "close=5", Scheme::http, false, checks},
      {"kept_tls", "5", Scheme::https, false, 1},
      {"fresh_tls", "5", Scheme::https, true, checks},
      {"shop_closes_each_time_tls", "close=5", Scheme::https, false, checks},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--script", row.script};
    if (row.scheme == Scheme::https) {
      args.insert(args.end(),
                  {"--tls", (folder / "shop.pem").string(), (folder / "shop.key").string()});
    }
    const DemoShopProcess shop(folder, args);
    ASSERT_GT(shop.port(), 0);
    CheckOptions options = options_for(shop, row.scheme, folder);
    options.fresh_connection = row.fresh;
    const long before = shop_connections(shop, row.scheme, folder);
    ItemSession session;
    for (int i = 0; i < checks; ++i) {
      const CheckResult result = check_item(fuel_card, options, session);
      EXPECT_EQ(result.outcome, Outcome::stock) << failure_reason_name(result.reason);
      EXPECT_EQ(result.stock, 5);
    }
    EXPECT_EQ(shop_connections(shop, row.scheme, folder) - before - 1, row.connections);
  }
}

// The shop is trusted through the CA file alone, or not checked at all.
TEST_F(RealParts, HttpsTrust) {
  ASSERT_TRUE(monitor_tests::make_certificates(folder, "other-"));
  const DemoShopProcess shop(folder, {"--script", "7", "--tls", (folder / "shop.pem").string(),
                                      (folder / "shop.key").string()});
  ASSERT_GT(shop.port(), 0);
  struct Row {
    const char* name;
    std::string ca_file;
    bool insecure;
    FailureReason reason;  // none: the figure came
  };
  const Row rows[] = {
      {"its_ca", (folder / "ca.pem").string(), false, FailureReason::none},
      {"system_store", "", false, FailureReason::tls},
      {"another_ca", (folder / "other-ca.pem").string(), false, FailureReason::tls},
      {"missing_ca_file", (folder / "none.pem").string(), false, FailureReason::tls},
      {"insecure", "", true, FailureReason::none},
      {"insecure_despite_another_ca", (folder / "other-ca.pem").string(), true,
       FailureReason::none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckOptions options = options_for(shop, Scheme::https, folder);
    options.connection.ca_file = row.ca_file;
    options.connection.insecure = row.insecure;
    ItemSession session;
    const CheckResult result = check_item(fuel_card, options, session);
    EXPECT_EQ(failure_reason_name(result.reason), failure_reason_name(row.reason));
    EXPECT_EQ(result.stock,
              row.reason == FailureReason::none ? std::optional<long long>(7) : std::nullopt);
  }
}

// Every connection verifies against the certificates of its own CA file,
// whichever file the connections before it, or beside it on other threads,
// trusted; a file replaced on disk is trusted as it now is; and the name
// check still holds against a trusted CA.
TEST_F(RealParts, HttpsTrustIsEachConnectionsOwn) {
  ASSERT_TRUE(monitor_tests::make_certificates(folder, "other-"));
  ASSERT_TRUE(monitor_tests::make_certificates(folder, "named-", "DNS:shop.invalid"));
  const auto tls_args = [&](const std::string& prefix) {
    return std::vector<std::string>{"--script", "7", "--tls", (folder / (prefix + "shop.pem")).string(),
                                    (folder / (prefix + "shop.key")).string()};
  };
  const DemoShopProcess shop(folder, tls_args(""));
  const DemoShopProcess misnamed(folder, tls_args("named-"));
  ASSERT_GT(shop.port(), 0);
  ASSERT_GT(misnamed.port(), 0);
  const auto check = [&](const DemoShopProcess& at, const std::string& ca_file) {
    CheckOptions options = options_for(at, Scheme::https, folder);
    options.connection.ca_file = ca_file;
    ItemSession session;
    return check_item(fuel_card, options, session).reason;
  };
  const std::string ca = (folder / "ca.pem").string();
  const std::string other_ca = (folder / "other-ca.pem").string();

  // At once: half the threads trust the shop's CA, half another one.
  constexpr int threads = 8, checks = 3;
  std::vector<std::vector<FailureReason>> reasons(threads);
  {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < checks; ++i) reasons[t].push_back(check(shop, t % 2 ? other_ca : ca));
      });
    }
    for (auto& worker : workers) worker.join();
  }
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    for (const FailureReason reason : reasons[t]) {
      EXPECT_EQ(failure_reason_name(reason),
                failure_reason_name(t % 2 ? FailureReason::tls : FailureReason::none));
    }
  }

  // One path, its file replaced between connections.
  const auto replaceable = folder / "replaceable-ca.pem";
  const auto replace_with = [&](const std::string& from) {
    write_file(folder / "replacement.pem", file_text(from));
    std::filesystem::rename(folder / "replacement.pem", replaceable);
  };
  replace_with(other_ca);
  EXPECT_EQ(failure_reason_name(check(shop, replaceable.string())),
            failure_reason_name(FailureReason::tls));
  replace_with(ca);
  EXPECT_EQ(failure_reason_name(check(shop, replaceable.string())),
            failure_reason_name(FailureReason::none));
  std::filesystem::remove(replaceable);
  EXPECT_EQ(failure_reason_name(check(shop, replaceable.string())),
            failure_reason_name(FailureReason::tls));

  // A certificate from a trusted CA for another name.
  EXPECT_EQ(failure_reason_name(check(misnamed, (folder / "named-ca.pem").string())),
            failure_reason_name(FailureReason::tls));
}

// Through tinyproxy (HTTP, Basic credentials) and microsocks (SOCKS5, user
// and password), plain and TLS shops alike; the proxies' own logs show the
// exchange went through them, and a no-proxy list goes past them.
TEST_F(RealParts, ThroughRealProxies) {
  const TinyProxy http_proxy(folder);
  const MicroSocks socks(folder);
  ASSERT_TRUE(http_proxy.ready());
  ASSERT_TRUE(socks.ready());
  const DemoShopProcess plain(folder, {"--script", "8"});
  const DemoShopProcess tls(folder, {"--script", "8", "--tls", (folder / "shop.pem").string(),
                                     (folder / "shop.key").string()});
  ASSERT_GT(plain.port(), 0);
  ASSERT_GT(tls.port(), 0);
  const auto tinyproxy_saw = [&](const DemoShopProcess& shop, Scheme scheme) {
    const std::string line = scheme == Scheme::https
                                 ? "CONNECT " + shop.host() + " HTTP/1.1"
                                 : "POST http://" + shop.host() + std::string(inventory_path);
    return std::function<bool()>([&, line] {
      return wait_until([&] { return http_proxy.log().find(line) != std::string::npos; });
    });
  };
  const auto microsocks_saw = [&](const DemoShopProcess& shop) {
    const std::string line = "connected to " + shop.host();
    return std::function<bool()>([&, line] {
      return wait_until([&] { return socks.log().find(line) != std::string::npos; });
    });
  };
  struct Row {
    const char* name;
    const DemoShopProcess& shop;
    Scheme scheme;
    std::string proxy_url;
    std::string user;
    std::string password;
    std::string no_proxy;
    FailureReason reason;           // none: the figure came
    std::function<bool()> through;  // the proxy's log shows the exchange; empty: not asked
  };
  const Row rows[] = {
      {"http_proxy", plain, Scheme::http, http_proxy.url(), "user", "secret", "",
       FailureReason::none, tinyproxy_saw(plain, Scheme::http)},
      {"http_proxy_tunnel", tls, Scheme::https, http_proxy.url(), "user", "secret", "",
       FailureReason::none, tinyproxy_saw(tls, Scheme::https)},
      {"http_proxy_without_credentials",
       plain,
       Scheme::http,
       http_proxy.url(),
       "",
       "",
       "",
       FailureReason::proxy_auth,
       {}},
      {"http_proxy_tunnel_wrong_password",
       tls,
       Scheme::https,
       http_proxy.url(),
       "user",
       "wrong",
       "",
       FailureReason::proxy_auth,
       {}},
      {"socks5", plain, Scheme::http, socks.url("socks5"), "user", "secret", "",
       FailureReason::none, microsocks_saw(plain)},
      {"socks5h_tls", tls, Scheme::https, socks.url("socks5h"), "user", "secret", "",
       FailureReason::none, microsocks_saw(tls)},
      {"socks5_wrong_password",
       plain,
       Scheme::http,
       socks.url("socks5"),
       "user",
       "wrong",
       "",
       FailureReason::proxy_auth,
       {}},
      {"socks5_without_credentials",
       plain,
       Scheme::http,
       socks.url("socks5"),
       "",
       "",
       "",
       FailureReason::proxy_auth,
       {}},
      // The proxies would refuse these credentials: the shop is reached past them.
      {"http_proxy_passed_by_list",
       plain,
       Scheme::http,
       http_proxy.url(),
       "user",
       "wrong",
       "127.0.0.1",
       FailureReason::none,
       {}},
      {"socks5_passed_by_list",
       tls,
       Scheme::https,
       socks.url("socks5"),
       "user",
       "wrong",
       "localhost,127.0.0.1",
       FailureReason::none,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckOptions options = options_for(row.shop, row.scheme, folder);
    options.connection.proxy = ProxyChoice::named;
    options.connection.proxy_url = row.proxy_url;
    options.connection.proxy_user = row.user;
    options.connection.proxy_password = row.password;
    options.connection.no_proxy = row.no_proxy;
    ItemSession session;
    const CheckResult result = check_item(fuel_card, options, session);
    EXPECT_EQ(failure_reason_name(result.reason), failure_reason_name(row.reason));
    EXPECT_EQ(result.stock,
              row.reason == FailureReason::none ? std::optional<long long>(8) : std::nullopt);
    if (row.through) {
      EXPECT_TRUE(row.through());
    }
  }

  // The environment's proxy, taken when the choice is the environment's.
  // Each test runs in a process of its own: the environment is this test's.
  const std::string before = http_proxy.log();
  ASSERT_EQ(::setenv("http_proxy", http_proxy.url().c_str(), 1), 0);
  CheckOptions options = options_for(plain, Scheme::http, folder);
  options.connection.proxy = ProxyChoice::environment;
  options.connection.proxy_user = "user";
  options.connection.proxy_password = "secret";
  ItemSession session;
  EXPECT_EQ(check_item(fuel_card, options, session).stock, 8);
  ASSERT_EQ(::unsetenv("http_proxy"), 0);
  EXPECT_TRUE(wait_until([&] { return http_proxy.log().size() > before.size(); }));
}

// Each way of failing, told apart over real parts.
TEST_F(RealParts, ReasonsOfNoAnswer) {
  const DemoShopProcess hanging(folder, {"--script", "hang"});
  const DemoShopProcess resetting(folder, {"--script", "reset"});
  const DemoShopProcess tls(folder, {"--script", "1", "--tls", (folder / "shop.pem").string(),
                                     (folder / "shop.key").string()});
  const TinyProxy http_proxy(folder);
  ASSERT_TRUE(http_proxy.ready());
  const std::string refused_host = "127.0.0.1:" + std::to_string(monitor_tests::free_port());
  struct Row {
    const char* name;
    Scheme scheme;
    std::string host;
    std::string proxy_url;  // empty: none
    std::string ca_file;
    FailureReason reason;
    const char* text;
  };
  const Row rows[] = {
      {"refused_port", Scheme::http, refused_host, "", "", FailureReason::refused,
       "connection refused"},
      {"no_such_host", Scheme::http, "nosuchhost.invalid", "", "", FailureReason::host_not_found,
       "host not found"},
      {"hanging_shop", Scheme::http, hanging.host(), "", "", FailureReason::timeout,
       "no answer within 1 s"},
      {"untrusted_certificate", Scheme::https, tls.host(), "", "", FailureReason::tls,
       "certificate not trusted (TLS failed)"},
      {"reset", Scheme::http, resetting.host(), "", "", FailureReason::reset, "connection reset"},
      {"refusing_proxy", Scheme::http, tls.host(), "http://" + refused_host, "",
       FailureReason::proxy, "proxy failed"},
      {"refusing_socks_proxy", Scheme::http, tls.host(), "socks5://" + refused_host, "",
       FailureReason::proxy, "proxy failed"},
      {"proxy_asks_for_credentials", Scheme::http, tls.host(), http_proxy.url(), "",
       FailureReason::proxy_auth, "proxy refused the credentials"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckOptions options;
    options.shop = {row.scheme, Text(row.host)};
    options.timeout_seconds = 1;
    options.connection.proxy = row.proxy_url.empty() ? ProxyChoice::none : ProxyChoice::named;
    options.connection.proxy_url = row.proxy_url;
    ItemSession session;
    const CheckResult result = check_item(fuel_card, options, session);
    EXPECT_EQ(result.outcome, Outcome::no_answer);
    EXPECT_EQ(failure_reason_name(result.reason), failure_reason_name(row.reason));
    EXPECT_EQ(no_answer_text(result.reason, std::chrono::seconds(1)), row.text);
  }
}

// The time-out bounds the whole exchange: a shop sending a byte every
// 300 ms keeps each phase alive, yet the check ends at its 2 s.
TEST_F(RealParts, TimeOutBoundsATrickleAsAWhole) {
  const DemoShopProcess shop(folder, {"--script", "trickle=300"});
  ASSERT_GT(shop.port(), 0);
  CheckOptions options = options_for(shop, Scheme::http, folder);
  options.timeout_seconds = 2;
  ItemSession session;
  const auto start = Clock::now();
  const CheckResult result = check_item(fuel_card, options, session);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(result.reason, FailureReason::timeout);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  // The four phases' time-outs would have let it run for 8 s.
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

// The cookie the shop sets on the first answer goes back with the next
// check, which then gets the figure; a new session starts without it.
TEST_F(RealParts, SessionCookieComesBack) {
  const DemoShopProcess shop(folder, {"--script", "session=6"});
  ASSERT_GT(shop.port(), 0);
  const CheckOptions options = options_for(shop, Scheme::http, folder);
  ItemSession session;
  const CheckResult first = check_item(fuel_card, options, session);
  EXPECT_EQ(first.outcome, Outcome::no_figure);
  EXPECT_TRUE(first.cookies_changed);
  EXPECT_TRUE(session.cookies.starts_with("demo_session=")) << session.cookies;
  const CheckResult second = check_item(fuel_card, options, session);
  EXPECT_EQ(second.stock, 6);
  EXPECT_FALSE(second.cookies_changed);
  ItemSession another;
  EXPECT_EQ(check_item(fuel_card, options, another).outcome, Outcome::no_figure);
}

}  // namespace
}  // namespace fuelcard
