// One classified stock check of one item: the window's inventory request for
// the item's ids, and what the answer says (stock count, a figure that is not
// a number, an answer without a figure, an HTTP error or no answer at all),
// with the time it took and any Retry-After the shop asked for.
//
// Threading: check_item and the other functions may run on any thread at
// once; nothing is shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"
#include "web/automation.h"
#include "web/connection.h"
#include "web/cookie_file.h"
#include "web/request_object.h"

namespace fuelcard {

// An item to watch: the form's two ids (decimal digits) and a display name
// (UTF-8).
struct WatchItem {
  std::string product;
  std::string inventory;
  std::string name;
};

// What a check found, the first kind that fits winning.
enum class Outcome {
  no_answer,   // status 0: no answer at all
  http_error,  // status 400 or above, whatever the body holds
  stock,       // the figure is a plain decimal number
  figure,      // a figure that is not a plain number
  no_figure,   // any other answer
};

// "no_answer", "http_error", "stock", "figure", "no_figure".
std::string_view outcome_name(Outcome outcome);
// The Outcome outcome_name gives `name` for; none for any other text.
std::optional<Outcome> outcome_named(std::string_view name);
// True for the outcomes that count as failures in the summary.
bool is_failure(Outcome outcome);

// A figure longer than this is kept cut to it (at a character boundary):
// a shop answering a huge figure costs no more memory than a short one.
inline constexpr std::size_t max_kept_figure_bytes = 1024;

// The most of an answer's body a check reads; a shop sending without end costs
// a check no more than this. A figure whose closing "," lies past it reads as
// a figure that is not a plain number, cut as above.
inline constexpr std::size_t max_checked_body_bytes = 1 << 20;

// The platform's request objects, keeping at most max_checked_body_bytes of a
// body (body_limited_platform). Made once; shared by every thread.
const AutomationPlatform& checking_platform();

struct CheckResult {
  Outcome outcome = Outcome::no_answer;
  // The GBK bytes between `invent":` and the next ",", unchanged but cut to
  // max_kept_figure_bytes; none when the answer holds no such figure or the
  // outcome is no_answer or http_error.
  std::optional<Text> figure;
  std::size_t figure_size = 0;  // its length before any cut
  std::optional<long long> stock;
  int status = 0;
  std::chrono::milliseconds latency{0};
  // The wait a 429 or 503 answer asked for (Retry-After in seconds or as an
  // HTTP date), at most an hour; none when absent, unreadable or another status.
  std::optional<std::chrono::seconds> retry_after;
  // Why there was no answer (failure_reason_name gives its name); none for
  // every other outcome.
  FailureReason reason = FailureReason::none;
  // The request object's own number for it (FailureCode), for diagnostics.
  std::int32_t failure_code = 0;
  // The session's cookies changed with this answer (check_item with a session).
  bool cookies_changed = false;
};

// The reason of no answer for people: "connection refused", "host not
// found", "no answer within 15 s" (the time-out given), "certificate not
// trusted (TLS failed)", "connection reset", "proxy failed", "proxy refused
// the credentials", "answer headers too large", "no answer". An empty text
// for none.
std::string no_answer_text(FailureReason reason, std::chrono::seconds timeout);

// Classifies an answer: the body, the status and the header block as
// web_request returns them, of the body only its first max_checked_body_bytes.
// `now` is the wall-clock time a Retry-After date is measured from.
CheckResult classify_answer(const Bytes& body, int status, std::string_view response_headers,
                            std::chrono::system_clock::time_point now);

// The stock count a figure stands for: decimal digits with optional blanks
// (space, tab, CR, LF) around them, within the range of long long.
std::optional<long long> plain_stock_number(std::string_view figure);

// The wait a Retry-After value asks for: whole seconds, or an HTTP date
// (IMF-fixdate, RFC 850 or asctime form) taken from `now` (a past date gives
// 0); at most one hour. None for anything else.
std::optional<std::chrono::seconds> retry_after_delay(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The value of the first header named `name` (letter case ignored) in a
// CR LF header block, trimmed; none when absent.
std::optional<std::string> header_value(std::string_view header_block, std::string_view name);

enum class Scheme { http, https };

// A shop as the watcher names it.
struct ShopAddress {
  Scheme scheme = Scheme::http;
  Text host;  // a plain host[:port] (is_plain_host)
};

// "HOST[:PORT]", "http://HOST[:PORT]" or "https://HOST[:PORT]" (the scheme
// in any letter case); nothing for anything else, a path included.
// "https://shop.example:8443" gives {https, "shop.example:8443"}.
std::optional<ShopAddress> parse_shop_address(std::string_view text);

// The inventory URL at the shop: "https://shop.example:8443" + inventory_path.
Text shop_endpoint_url(const ShopAddress& shop);

// A check's settings beyond the window's.
struct CheckOptions {
  ShopAddress shop;
  int timeout_seconds = 15;  // each phase, and the whole exchange unless total_limit is set
  std::chrono::milliseconds total_limit{
      0};                         // the whole exchange, start to last byte; 0: timeout_seconds
  ConnectionSettings connection;  // trust and proxy (the environment's by default)
  // "Name: value" lines sent with every check, each in place of a header of
  // the same name the request already has (User-Agent, Referer,
  // Accept-Language, ...); lines checked_header_line (web/headers.h) refuses
  // are left out.
  std::vector<Text> extra_headers;
  // A new request object, and so a new connection, for every check, as the
  // window does; otherwise the item's session keeps its object between checks.
  bool fresh_connection = false;
};

// What one item keeps from check to check. Give each item its own and keep
// it for as long as the item is watched.
struct ItemSession {
  // The request object, with its connection and TLS session, unless the
  // checks are made with fresh_connection. A connection the shop closed is
  // opened again by the object on the next check.
  ObjectHandle request;
  // The cookies sent with each check ("a=1; b=2"), merged after each answer
  // with the cookies it set (web/cookies.h). Start it with the cookies of a
  // cookie file that match the shop (web/cookie_file.h).
  Text cookies;
};

// The cookies of a cookie file that a check of the shop carries at `now`
// (seconds since 1970): for its host (without the port), the inventory path,
// secure ones over HTTPS only, none expired. The start of ItemSession::cookies.
Text shop_cookies(const std::vector<FileCookie>& cookies, const ShopAddress& shop,
                  std::int64_t now);

// A session's cookies as a cookie jar holds them: session cookies of the
// shop's host for every path, secure over HTTPS (write_cookie_file).
std::vector<FileCookie> jar_cookies(const ItemSession& session, const ShopAddress& shop);

// One check of the item with these options, on the session's request object
// (made on the first check, or for every check with fresh_connection),
// then classify_answer. After no answer, the reason is the object's; a 407
// through a proxy is no answer either: the proxy refused the credentials.
// `cookies_changed` in the result tells whether session.cookies changed.
// Never throws. A session's object may be used from any thread, one at a
// time (on Windows it lives on a thread of its own).
CheckResult check_item(const WatchItem& item, const CheckOptions& options, ItemSession& session,
                       const AutomationPlatform& platform = checking_platform());

// One check: web_request with the window's arguments for this item, the given
// time-out in whole seconds, then classify_answer. It makes exactly the
// window's calls on the request object, so the reason of no answer reads as
// other. Never throws.
CheckResult check_item(const Text& endpoint_url, const WatchItem& item, int timeout_seconds,
                       const AutomationPlatform& platform = checking_platform());

}  // namespace fuelcard
