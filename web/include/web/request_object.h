// The vocabulary of the HTTP request object that web_request drives and that
// each platform's object answers to: its ProgID, the number of the redirect
// switch among its options, its proxy settings and its credential targets.
// Defined once here, for web_request and for the platform objects under
// web/platform alike.
//
// Threading: constants and a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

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

// The first value of SetProxy.
inline constexpr std::int32_t proxy_setting_default = 0;  // the system's settings
inline constexpr std::int32_t proxy_setting_direct = 1;   // no proxy
inline constexpr std::int32_t proxy_setting_named = 2;    // the server named next

// The last value of SetProxyCredentials: whom the user name and password are for.
inline constexpr std::int32_t credentials_for_server = 0;
inline constexpr std::int32_t credentials_for_proxy = 1;

}  // namespace fuelcard
