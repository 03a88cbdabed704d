// The classified check: the window's request for one item, the answer sorted
// into one of five outcomes, and the Retry-After reading for back-offs.
#include "monitor/check.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "monitor/inventory.h"
#include "web/headers.h"
#include "web/web_request.h"

namespace fuelcard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds longest_retry_after{3600};

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The first `limit` bytes or fewer, never ending inside a two-byte character.
Text cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return Text(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t step = static_cast<unsigned char>(text[end]) >= 0x80 ? 2 : 1;
    if (end + step > limit) break;
    end += step;
  }
  return Text(text.substr(0, end));
}

// The figure between the markers, found as text_between finds it (where a
// character begins, case significant), or none when either marker is missing.
// With `open_ended`, a start marker without the end marker gives the rest of
// the answer (the answer was cut before the figure ended) and sets `open`.
std::optional<std::string_view> find_figure(std::string_view answer, bool open_ended, bool& open) {
  open = false;
  const int start = find_text(answer, figure_start_marker, 1);
  if (start < 1) return std::nullopt;
  const int after = start + static_cast<int>(figure_start_marker.size());
  const auto from = static_cast<std::size_t>(after - 1);
  const int end = find_text(answer, figure_end_marker, after);
  if (end < 1) {
    if (!open_ended) return std::nullopt;
    open = true;
    return answer.substr(from);
  }
  return answer.substr(from, static_cast<std::size_t>(end - after));
}

std::optional<int> small_number(std::string_view s) {
  int value = 0;
  if (s.empty() || s.size() > 4) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<unsigned> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < months.size(); ++i) {
    if (name == months[i]) return i + 1;
  }
  return std::nullopt;
}

// "HH:MM:SS" as seconds into the day.
std::optional<int> time_of_day(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  const auto h = small_number(s.substr(0, 2));
  const auto m = small_number(s.substr(3, 2));
  const auto sec = small_number(s.substr(6, 2));
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

// In whole seconds: the system clock counts nanoseconds, which end in 2262,
// and a shop may name any year up to 9999.
std::optional<std::chrono::sys_seconds> http_date(std::string_view value) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == ',' || value[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != ',' && value[i] != '-') ++i;
    if (i > start) tokens.push_back(value.substr(start, i - start));
  }
  std::optional<int> day, year, seconds;
  std::optional<unsigned> month;
  if (tokens.size() == 6 && tokens[5] == "GMT") {
    // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" or RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT".
    day = small_number(tokens[1]);
    month = month_number(tokens[2]);
    year = small_number(tokens[3]);
    if (year && tokens[3].size() == 2) *year += *year < 70 ? 2000 : 1900;
    seconds = time_of_day(tokens[4]);
  } else if (tokens.size() == 5) {
    // asctime "Sun Nov  6 08:49:37 1994".
    month = month_number(tokens[1]);
    day = small_number(tokens[2]);
    seconds = time_of_day(tokens[3]);
    year = small_number(tokens[4]);
  }
  if (!day || !month || !year || !seconds) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::seconds(*seconds);
}

CheckResult failed_check() {
  CheckResult result;
  result.reason = FailureReason::other;
  return result;
}

// The request object's account of why there was no answer, when it was read.
void note_reason(const WebRequestArgs& args, CheckResult& result) {
  if (result.outcome != Outcome::no_answer) return;
  // Not read, or an object that answered but whose status could not be read.
  result.reason =
      args.failure_reason == FailureReason::none ? FailureReason::other : args.failure_reason;
  result.failure_code = args.failure_code;
}

}  // namespace

// Each outcome with its name in the JSON lines and the history.
constexpr std::pair<Outcome, std::string_view> outcome_names[] = {
    {Outcome::no_answer, "no_answer"}, {Outcome::http_error, "http_error"},
    {Outcome::stock, "stock"},         {Outcome::figure, "figure"},
    {Outcome::no_figure, "no_figure"},
};

std::string_view outcome_name(Outcome outcome) {
  for (const auto& [known, name] : outcome_names) {
    if (known == outcome) return name;
  }
  return "no_answer";
}

std::optional<Outcome> outcome_named(std::string_view name) {
  for (const auto& [outcome, known] : outcome_names) {
    if (known == name) return outcome;
  }
  return std::nullopt;
}

bool is_failure(Outcome outcome) {
  return outcome == Outcome::no_answer || outcome == Outcome::http_error ||
         outcome == Outcome::no_figure;
}

std::optional<long long> plain_stock_number(std::string_view figure) {
  const std::string_view digits = trimmed(figure);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::seconds> retry_after_delay(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  bool all_digits = true;
  for (char c : value) all_digits = all_digits && is_digit(c);
  if (all_digits) {
    // Anything past an hour is an hour; more digits than that need not be read.
    if (value.size() > 6) return longest_retry_after;
    long long seconds = 0;
    std::from_chars(value.data(), value.data() + value.size(), seconds);
    return std::min(std::chrono::seconds(seconds), longest_retry_after);
  }
  const auto date = http_date(value);
  if (!date) return std::nullopt;
  // Counted in seconds from the whole second now is in: the wait rounded up,
  // never a request before the date, and no date too far for the clock.
  const std::chrono::seconds wait = *date - std::chrono::floor<std::chrono::seconds>(now);
  if (wait <= std::chrono::seconds(0)) return std::chrono::seconds(0);
  return std::min(wait, longest_retry_after);
}

std::optional<std::string> header_value(std::string_view header_block, std::string_view name) {
  while (!header_block.empty()) {
    const std::size_t end = header_block.find('\n');
    std::string_view line = header_block.substr(0, end);
    header_block =
        end == std::string_view::npos ? std::string_view() : header_block.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (same_member_name(trimmed(line.substr(0, colon)), name)) {
      return std::string(trimmed(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

CheckResult classify_answer(const Bytes& body, int status, std::string_view response_headers,
                            std::chrono::system_clock::time_point now) {
  CheckResult result;
  result.status = status;
  if (status == 0) {
    result.outcome = Outcome::no_answer;
    return result;
  }
  if (status >= 400) {
    result.outcome = Outcome::http_error;
    if (status == 429 || status == 503) {
      if (const auto value = header_value(response_headers, "Retry-After")) {
        result.retry_after = retry_after_delay(*value, now);
      }
    }
    return result;
  }
  // A body at the limit may be one cut there (by the request object or here).
  const bool cut = body.size() >= max_checked_body_bytes;
  const std::string_view answer = text_view_of(body).substr(0, max_checked_body_bytes);
  bool open = false;
  const auto figure = find_figure(answer, cut, open);
  if (!figure) {
    result.outcome = Outcome::no_figure;
    return result;
  }
  result.figure_size = figure->size();
  result.figure = cut_at_character(*figure, max_kept_figure_bytes);
  // A figure that goes on past what was read is no number one can tell.
  if (!open) result.stock = plain_stock_number(*figure);
  result.outcome = result.stock ? Outcome::stock : Outcome::figure;
  return result;
}

const AutomationPlatform& checking_platform() {
  static const AutomationPlatform platform = body_limited_platform(max_checked_body_bytes);
  return platform;
}

std::string no_answer_text(FailureReason reason, std::chrono::seconds timeout) {
  switch (reason) {
    case FailureReason::none:
      return {};
    case FailureReason::refused:
      return "connection refused";
    case FailureReason::host_not_found:
      return "host not found";
    case FailureReason::timeout:
      return "no answer within " + std::to_string(timeout.count()) + " s";
    case FailureReason::tls:
      return "certificate not trusted (TLS failed)";
    case FailureReason::reset:
      return "connection reset";
    case FailureReason::proxy:
      return "proxy failed";
    case FailureReason::proxy_auth:
      return "proxy refused the credentials";
    case FailureReason::too_large:
      return "answer headers too large";
    case FailureReason::other:
      return "no answer";
  }
  return "no answer";
}

std::optional<ShopAddress> parse_shop_address(std::string_view text) {
  ShopAddress shop;
  const auto starts_with = [&](std::string_view prefix) {
    return text.size() >= prefix.size() && same_member_name(text.substr(0, prefix.size()), prefix);
  };
  if (starts_with("https://")) {
    shop.scheme = Scheme::https;
    text.remove_prefix(8);
  } else if (starts_with("http://")) {
    text.remove_prefix(7);
  }
  if (!is_plain_host(text)) return std::nullopt;
  shop.host = Text(text);
  return shop;
}

Text shop_endpoint_url(const ShopAddress& shop) {
  return join_texts(
      {shop.scheme == Scheme::https ? "https://" : "http://", shop.host, inventory_path});
}

namespace {

std::string_view host_without_port(const ShopAddress& shop) {
  const std::string_view host = shop.host;
  return host.substr(0, host.find(':'));
}

}  // namespace

Text shop_cookies(const std::vector<FileCookie>& cookies, const ShopAddress& shop,
                  std::int64_t now) {
  return cookie_header(cookies, host_without_port(shop), inventory_path,
                       shop.scheme == Scheme::https, now);
}

std::vector<FileCookie> jar_cookies(const ItemSession& session, const ShopAddress& shop) {
  return session_cookies(session.cookies, host_without_port(shop), shop.scheme == Scheme::https);
}

CheckResult check_item(const WatchItem& item, const CheckOptions& options, ItemSession& session,
                       const AutomationPlatform& platform) {
  try {
    const ApartmentScope apartment(platform);
    if (options.fresh_connection) session.request.reset();
    if (!session.request && platform.create_object) {
      session.request = platform.create_object(request_prog_id);
    }
    if (!session.request) return failed_check();
    const Text url = shop_endpoint_url(options.shop);
    WebRequestArgs args = inventory_request_args(url, item.product, item.inventory);
    // web_request's reading of the time-out: below 1 s means 15 s.
    const int seconds = options.timeout_seconds < 1 ? 15 : options.timeout_seconds;
    args.timeout_seconds = seconds;
    args.request_object = session.request;
    args.cookies = session.cookies;
    args.read_failure_reason = true;
    if (!options.extra_headers.empty()) {
      // Completed here, so that each extra line takes the place of the
      // header of its name; web_request then finds nothing to add.
      std::vector<Text> lines;
      for (const Text& line : options.extra_headers) {
        if (auto checked = checked_header_line(line)) lines.push_back(std::move(*checked));
      }
      args.extra_headers = replace_header_lines(completed_headers(url, args.extra_headers), lines);
    }
    ConnectionSettings connection = options.connection;
    connection.total_timeout_ms =
        static_cast<std::int32_t>(options.total_limit.count() > 0 ? options.total_limit.count()
                                                                  : std::int64_t{seconds} * 1000);
    apply_connection_settings(session.request, connection);

    const auto started = Clock::now();
    const Bytes body = web_request(args, platform);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    CheckResult result = classify_answer(body, args.status_code, args.response_headers,
                                         std::chrono::system_clock::now());
    result.latency = took;
    note_reason(args, result);
    if (args.status_code == 407 && options.connection.proxy != ProxyChoice::none) {
      result = failed_check();
      result.reason = FailureReason::proxy_auth;
      result.failure_code = 407;
      result.latency = took;
    }
    result.cookies_changed = args.cookies != session.cookies;
    session.cookies = std::move(args.cookies);
    // Released inside the apartment it was used in.
    if (options.fresh_connection) session.request.reset();
    return result;
  } catch (...) {
    return failed_check();
  }
}

CheckResult check_item(const Text& endpoint_url, const WatchItem& item, int timeout_seconds,
                       const AutomationPlatform& platform) {
  try {
    WebRequestArgs args = inventory_request_args(endpoint_url, item.product, item.inventory);
    args.timeout_seconds = timeout_seconds;
    const auto started = Clock::now();
    const Bytes body = web_request(args, platform);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    CheckResult result = classify_answer(body, args.status_code, args.response_headers,
                                         std::chrono::system_clock::now());
    result.latency = took;
    note_reason(args, result);
    return result;
  } catch (...) {
    // Only an allocation can fail here; the check then found nothing.
    return failed_check();
  }
}

}  // namespace fuelcard
