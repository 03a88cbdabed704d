// The vocabulary of the HTTP request object that web_request drives and that
// each platform's object answers to: its ProgID, the number of the redirect
// switch among its options, its proxy settings, its credential targets and
// the reason a Send gave no answer. Defined once here, for web_request and
// for the platform objects under web/platform alike.
//
// Threading: constants and a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "web/automation.h"

namespace fuelcard {

inline constexpr std::string_view request_prog_id = "WinHttp.WinHttpRequest.5.1";

// True for the request object's ProgID in any letter case, as the system's
// class registry matches it: "winhttp.winhttprequest.5.1" is one.
inline bool is_request_prog_id(std::string_view prog_id) {
  return same_member_name(prog_id, request_prog_id);
}

// Option[redirect_option]: follow redirects; written 0 to turn it off.
inline constexpr std::int32_t redirect_option = 6;

// Option[certificate_errors_option]: the certificate errors a TLS exchange
// lets pass, the sum of the flags below; 0 (the default) lets none pass.
inline constexpr std::int32_t certificate_errors_option = 4;
inline constexpr std::int32_t ignore_unknown_ca = 0x0100;
inline constexpr std::int32_t ignore_wrong_usage = 0x0200;
inline constexpr std::int32_t ignore_wrong_name = 0x1000;
inline constexpr std::int32_t ignore_bad_date = 0x2000;
inline constexpr std::int32_t ignore_all_certificate_errors =
    ignore_unknown_ca | ignore_wrong_usage | ignore_wrong_name | ignore_bad_date;

// Options of our own, past the platform object's numbers: that object
// refuses them silently, so a caller may write them to any object.
//
// Option[ca_file_option]: a PEM file whose certificates are trusted instead
// of the system's store; empty (the default) for the system's store.
inline constexpr std::int32_t ca_file_option = 100;
// Option[total_timeout_option]: the most, in milliseconds, one Send may
// take from its start to the answer's last byte, whatever trickles in; 0
// (the default) leaves the bound the time-outs of SetTimeouts give.
inline constexpr std::int32_t total_timeout_option = 101;
// Option[no_proxy_option]: hosts reached without the proxy, as a comma
// separated list of names, domains (a name matches its subdomains too) and
// addresses, "*" for every host; empty (the default): none for a named
// proxy, the environment's no_proxy under the system's settings.
inline constexpr std::int32_t no_proxy_option = 102;

// The first value of SetProxy.
inline constexpr std::int32_t proxy_setting_default = 0;  // the system's settings
inline constexpr std::int32_t proxy_setting_direct = 1;   // no proxy
inline constexpr std::int32_t proxy_setting_named = 2;    // the server named next
// On Linux the system's settings are the environment's http_proxy,
// https_proxy, all_proxy and no_proxy (and their upper-case forms, but for
// HTTP_PROXY). A named server is HOST:PORT or a URL with the scheme http://,
// socks5:// (names resolved on this side) or socks5h:// (by the proxy).

// The last value of SetProxyCredentials: whom the user name and password are for.
inline constexpr std::int32_t credentials_for_server = 0;
inline constexpr std::int32_t credentials_for_proxy = 1;

// Why the last Send gave no answer, as the property FailureReason reads it
// (a 32-bit integer). none after an answer, after Open and before any Send.
enum class FailureReason : std::int32_t {
  none = 0,
  refused = 1,         // the shop's port refused the connection
  host_not_found = 2,  // the shop's name did not resolve
  timeout = 3,         // a time-out ended the exchange
  tls = 4,             // the TLS handshake failed: certificate not trusted, wrong name, ...
  reset = 5,           // the connection was reset or closed before the answer was whole
  proxy = 6,           // the proxy refused the connection, did not answer or refused the tunnel
  proxy_auth = 7,      // the proxy refused the credentials (407, or SOCKS5's refusal)
  too_large = 8,       // the answer's header block was larger than the object takes
  other = 9,           // anything else, and an object that cannot tell
};

// Property get, no arguments: FailureReason of the last Send. An object that
// does not know the member gives the empty Variant, read as other.
inline constexpr std::string_view failure_reason_member = "FailureReason";
// Property get, no arguments: the platform's own number for the same failure
// (libcurl's result code on Linux, the WinHTTP error number on Windows); 0
// when there was none. For diagnostics only.
inline constexpr std::string_view failure_code_member = "FailureCode";

// "none", "refused", "host_not_found", "timeout", "tls", "reset", "proxy",
// "proxy_auth", "too_large", "other".
inline std::string_view failure_reason_name(FailureReason reason) {
  switch (reason) {
    case FailureReason::none:
      return "none";
    case FailureReason::refused:
      return "refused";
    case FailureReason::host_not_found:
      return "host_not_found";
    case FailureReason::timeout:
      return "timeout";
    case FailureReason::tls:
      return "tls";
    case FailureReason::reset:
      return "reset";
    case FailureReason::proxy:
      return "proxy";
    case FailureReason::proxy_auth:
      return "proxy_auth";
    case FailureReason::too_large:
      return "too_large";
    case FailureReason::other:
      return "other";
  }
  return "other";
}

// The reason a FailureReason read gave: its number when it names one, other
// for anything else (the empty Variant of an object without the member too).
inline FailureReason failure_reason_of(const Variant& value) {
  const auto* number = std::get_if<std::int32_t>(&value);
  if (!number || *number < 0 || *number > static_cast<std::int32_t>(FailureReason::other)) {
    return FailureReason::other;
  }
  return static_cast<FailureReason>(*number);
}

}  // namespace fuelcard
