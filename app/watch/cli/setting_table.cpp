// The settings table and the checks both readers share.
#include "cli/setting_table.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "monitor/inventory.h"
#include "platform/platform.h"
#include "serve/listen_address.h"
#include "web/headers.h"

namespace fuelcard::watch {
namespace {

constexpr long long no_limit = std::numeric_limits<long long>::max();
constexpr std::string_view format_names[] = {"text", "jsonl"};

constexpr ValueType type_of(Kind kind) {
  ValueType type;
  type.kind = kind;
  return type;
}
constexpr ValueType flag() { return type_of(Kind::flag); }
constexpr ValueType whole(long long low, long long high, std::string_view unit = {}) {
  ValueType type = type_of(Kind::whole);
  type.low = low;
  type.high = high;
  type.unit = unit;
  return type;
}
constexpr ValueType whole_or_flag(long long low, long long high, long long bare) {
  ValueType type = whole(low, high);
  type.kind = Kind::whole_or_flag;
  type.bare = bare;
  return type;
}
constexpr ValueType seconds(long long low_ms, long long high_ms) {
  ValueType type = whole(low_ms, high_ms);
  type.kind = Kind::seconds;
  return type;
}
constexpr ValueType choice(std::span<const std::string_view> names) {
  ValueType type = type_of(Kind::choice);
  type.choices = names;
  return type;
}
constexpr ValueType shop() { return type_of(Kind::shop); }
constexpr ValueType text() { return type_of(Kind::text); }
constexpr ValueType headers() { return type_of(Kind::headers); }
constexpr ValueType path(std::string_view what) {
  ValueType type = type_of(Kind::path);
  type.what = what;
  return type;
}
constexpr ValueType listen() { return type_of(Kind::listen); }
constexpr ValueType items() { return type_of(Kind::items); }
constexpr ValueType texts() { return type_of(Kind::texts); }
constexpr ValueType config_file() {
  ValueType type = path("file name");
  type.kind = Kind::config_file;
  return type;
}

using S = WatchSettings;
constexpr Scope global = Scope::global;
constexpr Scope per_item = Scope::global_and_item;

// option, key, value name, type, scope, help, field[, environment variable]
constexpr Setting table[] = {
    {"--host", "host", "URL", shop(), per_item,
     "shop HOST[:PORT], http://HOST[:PORT] or https://HOST[:PORT] (default: config, "
     "FUELCARD_SHOP_HOST, built-in)",
     &S::host, "FUELCARD_SHOP_HOST"},
    {"--item", "item", "PRODUCT:INVENTORY[=NAME]", items(), global,
     "item to watch, repeatable (default: the fuel card)", &S::items},
    {"--config",
     "",
     "FILE",
     config_file(),
     global,
     "TOML file with these settings (see below)",
     {}},
    {"--period", "period", "SECONDS", seconds(200, 86'400'000), global,
     "seconds between two checks of an item", &S::period},
    {"--timeout", "timeout", "SECONDS", whole(1, 3600, "seconds"), global, "request time-out",
     &S::timeout_seconds},
    {"--max-backoff", "max_backoff", "SECONDS", seconds(1000, 3'600'000), global,
     "longest wait after failures", &S::max_backoff},
    {"--every", "every", "", flag(), global, "print every check, not only changes", &S::every},
    {"--format", "format", "text|jsonl", choice(format_names), global, "output on stdout",
     &S::format},
    {"--history", "history", "FILE", path("file name"), global,
     "append each change as a JSON line to FILE", &S::history},
    {"--until-in-stock", "until_in_stock", "[=N]", whole_or_flag(0, no_limit, 1), global,
     "exit 0 once an item's stock is at least N", &S::until_in_stock},
    {"--count", "count", "N", whole(1, no_limit), global, "stop after N checks of each item",
     &S::count},
    {"--on-change", "on_change", "PROGRAM", path("program"), global,
     "run PROGRAM ITEM FIGURE PREVIOUS OUTCOME on a change", &S::on_change},
    {"--notify", "notify", "", flag(), global, "a desktop notification on each change", &S::notify},
    {"--max-in-flight", "max_in_flight", "N", whole(1, 1024), global,
     "at most N exchanges at once over all items (default: the number of items, 16 to 256)",
     &S::max_in_flight},
    {"--quiet", "quiet", "", flag(), global,
     "no status line, back-off notices or summary (failures still show)", &S::quiet},
    // The live page.
    {"--serve", "serve", "ADDR:PORT", listen(), global,
     "serve the live page, its API and metrics on ADDR:PORT (port 0: any free one)", &S::serve},
    {"--serve-token-file", "serve_token_file", "FILE", path("file name"), global,
     "the token every request to --serve needs; required beyond the loopback",
     &S::serve_token_file},
    // Reaching the shop: trust, proxy, headers, cookies, connections.
    {"--cacert", "cacert", "FILE", path("file name"), per_item,
     "trust the PEM certificates in FILE instead of the system's", &S::ca_file},
    {"--insecure", "insecure", "", flag(), per_item, "check no certificate at all (warned)",
     &S::insecure},
    {"--proxy", "proxy", "URL", text(), per_item,
     "http://HOST:PORT, socks5://... or socks5h://...; \"\" for none (default: the "
     "environment's http_proxy, https_proxy, all_proxy, no_proxy)",
     &S::proxy},
    {"--noproxy", "noproxy", "LIST", text(), per_item,
     "hosts reached without the proxy, comma separated", &S::no_proxy},
    {"--proxy-user", "proxy_user", "USER", text(), per_item, "the proxy's user name",
     &S::proxy_user},
    {"--proxy-password-file", "proxy_password_file", "FILE", path("file name"), per_item,
     "the proxy's password, read from FILE (owner only; else FUELCARD_PROXY_PASSWORD)",
     &S::proxy_password_file},
    {"--header", "headers", "'NAME: VALUE'", headers(), per_item,
     "send this header with every check, repeatable", &S::headers},
    {"--cookie", "cookie", "FILE", path("file name"), per_item,
     "send the shop's cookies from FILE (cookies.txt form)", &S::cookie_file},
    {"--cookie-jar", "cookie_jar", "FILE", path("file name"), per_item,
     "write the session's cookies to FILE (owner only) when they change and at exit",
     &S::cookie_jar},
    {"--fresh-connection", "fresh_connection", "", flag(), per_item,
     "a new connection for every check", &S::fresh_connection},
    // Push targets are numbered from 1: the [[push]] tables, then the --push URLs.
    {"--push", "push", "URL", type_of(Kind::push_targets), global,
     "push alerts to URL (ntfys://host/topic, gotifys://host, tgram://CHAT, jsons://host/path), "
     "repeatable; its token from FUELCARD_PUSH_TOKEN_<N>",
     &S::push_urls},
    {"--push-on", "push_on", "TRIGGERS", texts(), global,
     "when push targets without their own get an alert: in-stock, change, below=N, failure=K, "
     "joined by , (default: in-stock)",
     &S::push_on},
    {"--push-cooldown", "push_cooldown", "SECONDS", seconds(0, 86'400'000), global,
     "at most one alert per item in this time, for push targets without their own",
     &S::push_cooldown},
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "0.2", "86400": milliseconds as seconds, without trailing zeros.
std::string seconds_text(long long ms) {
  std::string text = std::to_string(ms / 1000);
  if (const long long rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// "from 1 to 3600", "of at least 1".
std::string bounds(const ValueType& type) {
  if (type.high == no_limit) return "of at least " + std::to_string(type.low);
  return "from " + std::to_string(type.low) + " to " + std::to_string(type.high);
}

// "text or jsonl", "a, b or c".
std::string choice_list(const ValueType& type) {
  std::string text;
  for (std::size_t i = 0; i < type.choices.size(); ++i) {
    if (i > 0) text += i + 1 == type.choices.size() ? " or " : ", ";
    text += type.choices[i];
  }
  return text;
}

// The range --help adds after the help: "0.2 to 86400", "whole seconds 1 to 3600".
std::string range_text(const ValueType& type) {
  switch (type.kind) {
    case Kind::whole:
    case Kind::whole_or_flag:
      if (type.low == 0 && type.high == no_limit) return "";
      if (type.high == no_limit) return "at least " + std::to_string(type.low);
      return (type.unit.empty() ? "" : "whole " + std::string(type.unit) + " ") +
             std::to_string(type.low) + " to " + std::to_string(type.high);
    case Kind::seconds:
      return seconds_text(type.low) + " to " + seconds_text(type.high);
    case Kind::choice:
      return choice_list(type);
    default:
      return "";
  }
}

// The default --help shows: the field's value in a default WatchSettings.
std::string default_text(const Setting& setting) {
  if (setting.type.kind == Kind::whole_or_flag) {
    return "alone: " + std::to_string(setting.type.bare);
  }
  static const WatchSettings defaults;
  return std::visit(
      [&](auto field) -> std::string {
        using F = decltype(field);
        if constexpr (std::is_same_v<F, int S::*>) {
          return std::to_string(defaults.*field);
        } else if constexpr (std::is_same_v<F, std::chrono::milliseconds S::*>) {
          return seconds_text((defaults.*field).count());
        } else if constexpr (std::is_same_v<F, OutputFormat S::*>) {
          return std::string(setting.type.choices[static_cast<std::size_t>(defaults.*field)]);
        } else {
          return "";  // no value, false or empty: nothing to say
        }
      },
      setting.field);
}

Reading wrong(const ValueType& type) { return {std::nullopt, requirement(type)}; }

}  // namespace

std::span<const Setting> setting_table() { return table; }

std::string expected_value(const ValueType& type) {
  switch (type.kind) {
    case Kind::flag:
      return "true or false";
    case Kind::whole:
    case Kind::whole_or_flag:
      return (type.unit.empty() ? "a whole number " : "whole " + std::string(type.unit) + " ") +
             bounds(type);
    case Kind::seconds:
      return "from " + seconds_text(type.low) + " to " + seconds_text(type.high) + " seconds";
    case Kind::choice:
      return choice_list(type);
    case Kind::host:
      return "a plain host or host:port";
    case Kind::shop:
      return "HOST[:PORT], http://HOST[:PORT] or https://HOST[:PORT]";
    case Kind::text:
      return "text";
    case Kind::headers:
      return "a 'NAME: VALUE' header line without CR, LF or NUL";
    case Kind::path:
    case Kind::config_file:
      return "a " + std::string(type.what);
    case Kind::items:
      return "PRODUCT:INVENTORY[=NAME] with decimal ids";
    case Kind::listen:
      return "ADDR:PORT (127.0.0.1:8080, [::1]:0)";
    case Kind::texts:
      return "text";
    case Kind::push_targets:
      return "a push URL";
  }
  return "";
}

std::string requirement(const ValueType& type) { return "must be " + expected_value(type); }

Reading whole_value(const ValueType& type, long long number) {
  if (number < type.low || number > type.high) return wrong(type);
  return {number, {}};
}

Reading seconds_value(const ValueType& type, double seconds) {
  const double ms = seconds * 1000;
  if (!(ms >= static_cast<double>(type.low) && ms <= static_cast<double>(type.high))) {
    return wrong(type);
  }
  return {std::chrono::milliseconds(std::llround(ms)), {}};
}

Reading choice_value(const ValueType& type, std::string_view text) {
  for (std::size_t i = 0; i < type.choices.size(); ++i) {
    if (type.choices[i] == text) return {static_cast<long long>(i), {}};
  }
  return wrong(type);
}

Reading host_value(const ValueType& type, std::string_view text) {
  if (!is_plain_host(text)) return wrong(type);
  return {std::string(text), {}};
}

Reading listen_value(const ValueType& type, std::string_view text) {
  if (!serve::parse_listen_address(text).error.empty()) return wrong(type);
  return {std::string(text), {}};
}

Reading shop_value(const ValueType& type, std::string_view text) {
  if (!parse_shop_address(text)) return wrong(type);
  return {std::string(text), {}};
}

Reading header_value_of(const ValueType& type, std::string_view text) {
  const auto line = checked_header_line(text);
  if (!line) return wrong(type);
  return {std::vector<std::string>{std::string(line->begin(), line->end())}, {}};
}

Reading path_value(const ValueType& type, std::string_view path,
                   const std::optional<std::string>& home) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return wrong(type);
  const bool from_home = path[0] == '~' && (path.size() == 1 || is_path_separator(path[1]));
  if (!from_home) return {std::string(path), {}};
  if (!home) return {std::nullopt, "starts with ~, but the home folder is not known"};
  return {*home + std::string(path.substr(1)), {}};
}

Reading value_of_text(const ValueType& type, std::string_view text,
                      const std::optional<std::string>& home) {
  switch (type.kind) {
    case Kind::flag:
      if (text == "true") return {true, {}};
      if (text == "false") return {false, {}};
      return {std::nullopt, "takes no value"};
    case Kind::whole:
    case Kind::whole_or_flag: {
      if (type.kind == Kind::whole_or_flag && text.empty()) return {type.bare, {}};
      long long number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size()) return wrong(type);
      return whole_value(type, number);
    }
    case Kind::seconds: {
      // Decimals with a dot whatever the locale: a value means the same everywhere.
      const std::size_t dot = text.find('.');
      const bool plain = all_digits(text.substr(0, dot)) &&
                         (dot == std::string_view::npos || all_digits(text.substr(dot + 1)));
      double seconds = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (!plain || error != std::errc() || end != text.data() + text.size()) return wrong(type);
      return seconds_value(type, seconds);
    }
    case Kind::choice:
      return choice_value(type, text);
    case Kind::host:
      return host_value(type, text);
    case Kind::listen:
      return listen_value(type, text);
    case Kind::shop:
      return shop_value(type, text);
    case Kind::text:
      return {std::string(text), {}};
    case Kind::headers:
      return header_value_of(type, text);
    case Kind::path:
    case Kind::config_file:
      return path_value(type, text, home);
    case Kind::items: {
      const auto item = parse_item(std::string(text));
      if (!item) return wrong(type);
      return {std::vector<WatchItem>{*item}, {}};
    }
    case Kind::texts:
    case Kind::push_targets:
      return {std::vector<std::string>{std::string(text)}, {}};
  }
  return wrong(type);
}

void store(const Setting& setting, const Value& value, WatchSettings& settings) {
  std::visit(
      [&](auto field) {
        if constexpr (!std::is_same_v<decltype(field), std::monostate>) {
          auto& target = settings.*field;
          using T = std::remove_reference_t<decltype(target)>;
          if constexpr (std::is_same_v<T, int> || std::is_enum_v<T>) {
            if (const auto* number = std::get_if<long long>(&value)) {
              target = static_cast<T>(*number);
            }
          } else if constexpr (std::is_same_v<T, std::optional<long long>>) {
            if (const auto* number = std::get_if<long long>(&value)) target = *number;
          } else if (const auto* same = std::get_if<T>(&value)) {
            target = *same;
          }
        }
      },
      setting.field);
}

std::string help_text(const Setting& setting) {
  std::string text(setting.help);
  if (const std::string range = range_text(setting.type); !range.empty()) text += ", " + range;
  if (const std::string fallback = default_text(setting); !fallback.empty()) {
    text += " (" + fallback + ")";
  }
  if (setting.scope == Scope::global_and_item) text += "; also per [[item]]";
  return text;
}

const Setting* setting_of_key(std::span<const Setting> table, std::string_view key) {
  for (const Setting& setting : table) {
    if (!setting.key.empty() && setting.key == key) return &setting;
  }
  return nullptr;
}

const Setting* setting_of_option(std::span<const Setting> table, std::string_view option) {
  for (const Setting& setting : table) {
    if (!setting.option.empty() && setting.option == option) return &setting;
  }
  return nullptr;
}

}  // namespace fuelcard::watch
