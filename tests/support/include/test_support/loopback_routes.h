// The answers of the loopback shop that the request-object cases talk to, by
// request target. The same routes serve the native tests (in process) and the
// Windows tests under Wine (the wire_server program).
//
//   /echo          200, the request's raw bytes as the body; X-Wire: yes, X-Method
//   /cookies       Set-Cookie a=1 and set-cookie b=2
//   /status/N      status N, body "short and stout"
//   /redirect      302 to /target with body "moved"; /target gives "arrived"
//   /hop/N         302 to /hop/N-1; /hop/0 gives "landed" with X-Final: yes
//   /see-other     303 to /echo
//   /binary        the body a, 0x00, b, 0xff
//   /empty         200 with an empty body
//   /auth          401 asking for Basic credentials, the echo once they come
//   /late          "late", after 2 s
//   http://...     a proxy: 407 until Proxy-Authorization carries
//                  proxy_user:proxy_password, then "proxied " + the body
//
// Threading: pure functions; safe from the server's connection threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "test_support/recording_server.h"

namespace fuelcard::test_support {

inline constexpr const char* proxy_user = "monitor";
inline constexpr const char* proxy_password = "s3cret:\xd3\xcd";

inline std::string base64(std::string_view in) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits[(chunk >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

inline Reply redirect_to(int status, std::string location, std::string body = "") {
  return Reply{status, std::move(body), {}, {"Location: " + location}};
}

inline Reply loopback_reply(const RecordedRequest& request) {
  const std::string target = request.target();
  const auto number_after = [&](std::string_view prefix) {
    return std::stoi(target.substr(prefix.size()));
  };
  if (target.starts_with("http://")) {
    const std::string expected = "Basic " + base64(std::string(proxy_user) + ":" + proxy_password);
    if (request.header("Proxy-Authorization") != expected) {
      return Reply{407, "auth", {}, {"Proxy-Authenticate: Basic realm=\"loopback\""}};
    }
    return Reply{200, "proxied " + request.body};
  }
  if (target == "/echo") {
    return Reply{
        200,
        request.raw,
        {},
        {"X-Wire: yes", "X-Method: " + request.method(), "Content-Type: application/octet-stream"}};
  }
  if (target == "/cookies") {
    return Reply{200, "cookies", {}, {"Set-Cookie: a=1; Path=/", "set-cookie: b=2"}};
  }
  if (target.starts_with("/status/")) return Reply{number_after("/status/"), "short and stout"};
  if (target == "/redirect") return redirect_to(302, "/target", "moved");
  if (target == "/target") return Reply{200, "arrived"};
  if (target.starts_with("/hop/")) {
    const int left = number_after("/hop/");
    if (left > 0) return redirect_to(302, "/hop/" + std::to_string(left - 1));
    return Reply{200, "landed", {}, {"X-Final: yes"}};
  }
  if (target == "/see-other") return redirect_to(303, "/echo");
  if (target == "/binary") return Reply{200, std::string("a\0b\xff", 4)};
  if (target == "/empty") return Reply{200, ""};
  if (target == "/auth") {
    if (!request.header("Authorization")) {
      return Reply{401, "", {}, {"WWW-Authenticate: Basic realm=\"wire\""}};
    }
    return Reply{200, request.raw};
  }
  if (target == "/late") return Reply{200, "late", std::chrono::milliseconds(2000)};
  return Reply{404, "no such page"};
}

}  // namespace fuelcard::test_support
