// One synchronous HTTP exchange through the request object, with time-outs,
// proxy, redirect switch, default headers and cookie capture and merge.
//
// Threading: may run on many threads at once; each call holds its own
// apartment and request object and shares nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "text/text.h"
#include "web/automation.h"
#include "web/request_object.h"

namespace fuelcard {

// The arguments of web_request, in their order. In/out and out members are
// written in place. Only proxy_flag and request_object tell "given" from empty.
struct WebRequestArgs {
  Text url;                          // in
  std::int32_t method = 0;           // in: 1 = POST, anything else = GET
  Text post_text;                    // in: body when post_bytes is empty
  Text cookies;                      // in/out: sent as Cookie, then merged with the answer's
  Text response_cookies;             // out: the cookies this answer set
  Text extra_headers;                // in/out: CR LF header lines, completed with the defaults
  Text response_headers;             // out: the answer's header block, Set-Cookie normalised
  std::int32_t status_code = 0;      // out: HTTP status, 0 when unread
  bool no_redirect = false;          // in: true turns redirect following off
  Bytes post_bytes;                  // in: body; wins when it holds at least one byte
  Text proxy_address;                // in: proxy server, empty for none
  std::int32_t timeout_seconds = 0;  // in: -1 leaves them, < 1 means 15 s, else seconds
  Text proxy_user;                   // in
  Text proxy_password;               // in; never logged
  std::optional<std::int32_t> proxy_flag;      // in: default 1
  std::optional<ObjectHandle> request_object;  // in: use this object instead of a new one
  std::int32_t spoof_client_ip = 0;            // in: 1 adds random client-address headers
  // in: after an exchange without a status, read the object's FailureReason
  // and FailureCode into the two members below (the window does not).
  bool read_failure_reason = false;
  FailureReason failure_reason = FailureReason::none;  // out: why there was no answer
  std::int32_t failure_code = 0;                       // out: the object's own number for it
};

// Performs the exchange and returns the body (empty on any failure). Never
// throws, never prints. A request_object given is used and left to the
// caller, who may send on it again: it keeps its connection.
Bytes web_request(WebRequestArgs& args);
Bytes web_request(WebRequestArgs& args, const AutomationPlatform& platform);

}  // namespace fuelcard
