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

#include "text/text.h"
#include "web/automation.h"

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
};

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

// One check: web_request with the window's arguments for this item, the given
// time-out in whole seconds, then classify_answer. Never throws.
CheckResult check_item(const Text& endpoint_url, const WatchItem& item, int timeout_seconds,
                       const AutomationPlatform& platform = checking_platform());

}  // namespace fuelcard
