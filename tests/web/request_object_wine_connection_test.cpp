// The system's request object under Wine, through the COM edge, against the
// real parts wine_real_parts.sh starts on 127.0.0.1 for this binary (their
// ports and tinyproxy's log in the environment): why an exchange got no
// answer, the total time-out, certificate errors let pass, the settings the
// edge refuses, proxies. Where Wine's object does otherwise than Windows',
// a test states what Windows does and skips naming the fault, failing only if
// the object does something else again.
//
// Threading: the test thread only; it needs no apartment of its own.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "test_support/request_object_cases.h"
#include "web/connection.h"
#include "web/web_request.h"
#include "winhttp_failure.h"

namespace fuelcard {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::as_string;
using test_support::count_of;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const std::string& wire_port() {
  static const std::string port = environment("FUELCARD_TEST_PORT");
  return port;
}
const std::string& shop_port() {
  static const std::string port = environment("FUELCARD_SHOP_PORT");
  return port;
}
const std::string& tls_shop_port() {
  static const std::string port = environment("FUELCARD_TLS_SHOP_PORT");
  return port;
}
const std::string& proxy_port() {
  static const std::string port = environment("FUELCARD_TINYPROXY_PORT");
  return port;
}

Text wire_url(std::string_view path) { return "http://127.0.0.1:" + wire_port() + Text(path); }
Text shop_url(std::string_view path) { return "http://127.0.0.1:" + shop_port() + Text(path); }
Text tls_shop_url(std::string_view path) {
  return "https://127.0.0.1:" + tls_shop_port() + Text(path);
}
Text proxy_server(std::string_view scheme) { return Text(scheme) + "127.0.0.1:" + proxy_port(); }

constexpr std::string_view inventory_path = "/exchangecenter/orderCheckInventory.jhtml";

std::string tinyproxy_log() {
  std::ifstream in(environment("FUELCARD_TINYPROXY_LOG"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once tinyproxy's log holds the text; false after a bound only a
// failing test waits for. tinyproxy writes its line in its own time.
bool tinyproxy_logged(std::string_view text) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (count_of(tinyproxy_log(), text) == 0) {
    if (Clock::now() > deadline) return false;
    Sleep(5);
  }
  return true;
}

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Winsock for the test's own sockets, started once.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// A TCP socket bound to 127.0.0.1 at a free port, closed at the end; with
// listen(), a peer that takes connections (the system completes them) and
// never reads or answers.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    if (!winsock_started()) return;
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (socket_ != INVALID_SOCKET &&
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~LoopbackSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool listen() { return port_ != 0 && ::listen(socket_, 16) == 0; }
  Text url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + Text(path);
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

// A loopback URL whose connection is refused: its port was free a moment ago.
Text refused_url() { return LoopbackSocket().url("/"); }

// What the object tells after a Send.
struct Outcome {
  Variant status;
  FailureReason reason;
  std::int32_t code;
};

Outcome outcome_of(const ObjectHandle& object) {
  const Variant code = invoke(object, failure_code_member, InvokeKind::property_get);
  const auto* number = std::get_if<std::int32_t>(&code);
  return {invoke(object, "Status", InvokeKind::property_get),
          failure_reason_of(invoke(object, failure_reason_member, InvokeKind::property_get)),
          number != nullptr ? *number : -1};
}

void open(const ObjectHandle& object, const Text& url) {
  invoke(object, "Open", InvokeKind::method, {Text("GET"), url, false});
}

void send(const ObjectHandle& object) { invoke(object, "Send", InvokeKind::method, {Text()}); }

void set_timeouts(const ObjectHandle& object, std::int32_t each_ms) {
  invoke(object, "SetTimeouts", InvokeKind::method, {each_ms, each_ms, each_ms, each_ms});
}

// The watcher's request for the item with this product id (any digits), to
// the shop at base_url.
WebRequestArgs inventory_args(const Text& base_url, std::string_view product,
                              const ObjectHandle& object) {
  WebRequestArgs args;
  args.url = base_url + Text(inventory_path);
  args.method = 1;
  args.post_text = "productId=" + Text(product) + "&inventoryId=1000000019150234";
  args.request_object = object;
  args.read_failure_reason = true;
  return args;
}

// The inventory forms the plain demo shop has received so far.
std::string shop_requests() {
  WebRequestArgs args;
  args.url = shop_url("/demo/requests");
  return as_string(web_request(args));
}

class RealParts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(wire_port().empty() || shop_port().empty() || tls_shop_port().empty() ||
                 proxy_port().empty())
        << "run under wine_real_parts.sh";
  }
  ObjectHandle make() { return native_platform().create_object(request_prog_id); }
};

// Each reason Wine's object can show, with the WinHTTP number behind it (a
// TLS failure's number is the object's own choice: it must read as tls);
// after it an Open says none again, and so does an answer.
TEST_F(RealParts, FailureReasonsOfEachWayWithoutAnAnswer) {
  struct Row {
    const char* name;
    Text url;
    std::int32_t each_timeout_ms;
    FailureReason reason;
    std::int32_t code;  // 0: any that reads as the reason
  };
  LoopbackSocket silent;
  ASSERT_TRUE(silent.listen());
  const Row rows[] = {
      {"refused_port", refused_url(), 15000, FailureReason::refused, 12029},
      {"no_such_host", "http://nosuchhost.invalid/", 15000, FailureReason::host_not_found, 12007},
      // A peer that never answers, ended at the time-outs' sum (800 ms).
      {"hanging_peer", silent.url("/"), 200, FailureReason::timeout, 12002},
      {"untrusted_certificate", tls_shop_url("/demo/now"), 15000, FailureReason::tls, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ObjectHandle object = make();
    ASSERT_TRUE(object);
    set_timeouts(object, row.each_timeout_ms);
    open(object, row.url);
    send(object);
    const Outcome failed = outcome_of(object);
    EXPECT_EQ(failed.status, Variant());
    EXPECT_EQ(failure_reason_name(failed.reason), failure_reason_name(row.reason));
    if (row.code != 0) {
      EXPECT_EQ(failed.code, row.code);
    } else {
      EXPECT_EQ(winhttp_answer::failure_reason(failed.code, false), row.reason) << failed.code;
    }

    set_timeouts(object, 15000);
    open(object, wire_url("/status/201"));
    const Outcome opened = outcome_of(object);
    EXPECT_EQ(opened.reason, FailureReason::none);
    EXPECT_EQ(opened.code, 0);
    send(object);
    const Outcome answered = outcome_of(object);
    EXPECT_EQ(answered.status, Variant(std::int32_t{201}));
    EXPECT_EQ(answered.reason, FailureReason::none);
    EXPECT_EQ(answered.code, 0);
  }
}

// A peer that trickles a byte every 100 ms (for 10 s) is cut off at the
// total time-out or the time-outs' sum, whichever is shorter (in whole
// seconds: 1 s here), and the object reads it as a time-out.
TEST_F(RealParts, TotalTimeOutOrTheSumEndsATrickle) {
  struct Row {
    const char* name;
    std::int32_t each_timeout_ms;
    std::int32_t total_ms;
  };
  for (const Row& row : {Row{"total_shorter", 30000, 1000}, Row{"sum_shorter", 200, 60000}}) {
    SCOPED_TRACE(row.name);
    const ObjectHandle object = make();
    set_timeouts(object, row.each_timeout_ms);
    invoke(object, "Option", InvokeKind::property_put, {total_timeout_option, row.total_ms});
    EXPECT_EQ(invoke(object, "Option", InvokeKind::property_get, {total_timeout_option}),
              Variant(row.total_ms));
    open(object, wire_url("/drip"));
    const auto start = Clock::now();
    send(object);
    const auto elapsed = Clock::now() - start;
    const Outcome outcome = outcome_of(object);
    EXPECT_EQ(outcome.status, Variant());
    EXPECT_EQ(outcome.reason, FailureReason::timeout);
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000 + 3000));
  }
}

// Windows' object lets the certificate errors of the throwaway certificate
// pass (Option[4], the watcher's --insecure) and the shop's figure comes.
TEST_F(RealParts, CertificateErrorsLetPassGiveTheFigure) {
  const ObjectHandle object = make();
  ConnectionSettings settings;
  settings.insecure = true;
  apply_connection_settings(object, settings);
  WebRequestArgs args = inventory_args(tls_shop_url(""), "1000000000005053", object);
  const Bytes body = web_request(args);
  if (invoke(object, "Option", InvokeKind::property_get, {certificate_errors_option}) ==
      Variant()) {
    // Refused flags leave the checks on: no answer from an untrusted shop.
    EXPECT_EQ(args.status_code, 0);
    EXPECT_EQ(args.failure_reason, FailureReason::tls);
    GTEST_SKIP() << "Wine's object refuses Option[4] (E_NOTIMPL): certificate errors stay errors";
  }
  EXPECT_EQ(args.status_code, 200);
  EXPECT_EQ(count_of(as_string(body), "\"invent\":"), 1) << as_string(body);
}

// Settings the object cannot honour stop every Send without a request:
// SOCKS proxies (and under Wine any named one), a CA file, a no-proxy list.
// Settings it can honour, written over them, let the same object send again.
// The plain demo shop is the witness, each row's product id its mark.
TEST_F(RealParts, SettingsTheObjectCannotHonourSendNothingUntilReplaced) {
  struct Row {
    std::string name;
    ConnectionSettings refused;
  };
  const auto named = [](Text url) {
    ConnectionSettings settings;
    settings.proxy = ProxyChoice::named;
    settings.proxy_url = std::move(url);
    return settings;
  };
  ConnectionSettings ca_file;
  ca_file.ca_file = "C:\\ca.pem";
  ConnectionSettings no_proxy;
  no_proxy.no_proxy = "localhost";
  std::vector<Row> rows = {
      {"socks5", named(proxy_server("socks5://"))},
      {"socks5h", named(proxy_server("socks5h://"))},
      {"socks_by_scheme", named("socks=" + proxy_server(""))},
      {"ca_file", ca_file},
      {"no_proxy_list", no_proxy},
  };
  if (under_wine()) {
    ConnectionSettings http = named(proxy_server("http://"));
    http.proxy_user = "user";
    http.proxy_password = "secret";
    rows.push_back({"named_http_proxy_under_wine", http});
  }
  ConnectionSettings honoured;
  honoured.proxy = ProxyChoice::none;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const ObjectHandle object = make();
    apply_connection_settings(object, rows[i].refused);
    WebRequestArgs refused = inventory_args(shop_url(""), "7700" + std::to_string(i), object);
    web_request(refused);
    EXPECT_EQ(refused.status_code, 0);
    EXPECT_EQ(refused.failure_reason, FailureReason::other);

    apply_connection_settings(object, honoured);
    WebRequestArgs sent = inventory_args(shop_url(""), "7800" + std::to_string(i), object);
    web_request(sent);
    EXPECT_EQ(sent.status_code, 200);
  }
  const std::string seen = shop_requests();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(count_of(seen, "productId=7700" + std::to_string(i) + "&"), 0) << seen;
    EXPECT_EQ(count_of(seen, "productId=7800" + std::to_string(i) + "&"), 1) << seen;
  }
}

// Windows' object goes through a named HTTP proxy with Basic credentials,
// tinyproxy's log showing the request or tunnel; a wrong password gets the
// proxy's 407.
TEST_F(RealParts, NamedProxyWithCredentialsThroughTinyproxy) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine's object ignores a named proxy (its request handle leaves the proxy "
                    "option unimplemented) and would go straight to the shop; the edge refuses "
                    "one there (SettingsTheObjectCannotHonourSendNothingUntilReplaced)";
  }
  struct Row {
    const char* name;
    Text shop;
    const char* password;
    std::int32_t status;
    std::string logged;
  };
  const Row rows[] = {
      {"plain", shop_url(""), "secret", 200,
       "POST " + shop_url(inventory_path) + "?through=plain HTTP/1.1"},
      {"tunnel", tls_shop_url(""), "secret", 200, "CONNECT 127.0.0.1:" + tls_shop_port()},
      {"wrong_password", shop_url(""), "wrong", 407,
       "POST " + shop_url(inventory_path) + "?through=wrong_password HTTP/1.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ObjectHandle object = make();
    ConnectionSettings settings;
    settings.proxy = ProxyChoice::named;
    settings.proxy_url = proxy_server("http://");
    settings.proxy_user = "user";
    settings.proxy_password = row.password;
    settings.insecure = true;
    apply_connection_settings(object, settings);
    WebRequestArgs args = inventory_args(row.shop, "1000000000005053", object);
    args.url += "?through=" + Text(row.name);
    const Bytes body = web_request(args);
    EXPECT_EQ(args.status_code, row.status);
    if (row.status == 200) {
      EXPECT_EQ(count_of(as_string(body), "\"invent\":"), 1);
    }
    EXPECT_TRUE(tinyproxy_logged(row.logged)) << tinyproxy_log();
  }
}

// SetProxy(0), the system's proxy: under Wine the environment's http_proxy,
// read once, so these tests run in a process of their own whose environment
// names tinyproxy (wine_real_parts.sh --system-proxy). Windows' object reads
// WinHTTP's own setting instead.
class SystemProxy : public RealParts {
 protected:
  void SetUp() override {
    RealParts::SetUp();
    if (!under_wine()) GTEST_SKIP() << "the system's proxy is WinHTTP's own setting on Windows";
    if (environment("http_proxy") != proxy_server("http://")) {
      GTEST_SKIP() << "run under wine_real_parts.sh --system-proxy";
    }
  }
};

// The exchange reaches tinyproxy (its log has the request) and, without
// credentials, the proxy's 407 is the answer; with them the answer comes.
TEST_F(SystemProxy, ReachesTinyproxyWhoseChallengeIsTheAnswer) {
  struct Row {
    const char* name;
    const char* user;  // empty: no credentials
    std::int32_t status;
  };
  for (const Row& row :
       {Row{"without_credentials", "", 407}, Row{"with_credentials", "user", 201}}) {
    SCOPED_TRACE(row.name);
    const ObjectHandle object = make();
    ConnectionSettings settings;
    settings.proxy_user = row.user;
    settings.proxy_password = "secret";
    apply_connection_settings(object, settings);
    const std::string path = "/status/201?system_proxy=" + std::string(row.name);
    WebRequestArgs args;
    args.url = wire_url(path);
    args.request_object = object;
    web_request(args);
    EXPECT_TRUE(tinyproxy_logged(path)) << tinyproxy_log();
    if (row.status == 201 && args.status_code == 400) {
      GTEST_SKIP() << "Wine's object sends the request to the environment's proxy without the "
                      "shop's address (GET /status/201...), which tinyproxy refuses with 400";
    }
    EXPECT_EQ(args.status_code, row.status);
  }
}

}  // namespace
}  // namespace fuelcard
