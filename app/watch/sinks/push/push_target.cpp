// Push targets: the URL's parts, the kind it names, the secret and the rules.
#include "sinks/push/push_target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

// A token is short; a bigger file is the wrong file.
constexpr std::uintmax_t longest_token_file = 4096;
constexpr long long longest_failure_run = 1'000'000;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view text, bool (*keep)(char)) {
  return std::all_of(text.begin(), text.end(), keep);
}

bool is_digits(std::string_view text) { return !text.empty() && all_of(text, is_digit); }

// -?digits: what a chat id in a tgram:// URL is.
bool is_numeric_chat(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return is_digits(text);
}

// A chat id, or "@" and a public channel's or group's user name.
bool is_chat(std::string_view text) {
  if (is_numeric_chat(text)) return true;
  if (text.size() < 2 || text.front() != '@') return false;
  return all_of(text.substr(1), [](char c) { return is_alpha(c) || is_digit(c) || c == '_'; });
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The pieces of scheme://[userinfo@]host[:port][/path][?query][#fragment],
// nothing decoded.
struct UrlParts {
  std::string scheme;  // lower case
  std::optional<std::string> userinfo;
  std::string host;  // as written; an IPv6 address keeps its brackets
  std::string port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string origin() const {
    return host + (port.empty() ? "" : ":" + port);
  }
};

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower_ascii(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = std::string(rest.substr(slash));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    parts.port = std::string(authority.substr(port_colon + 1));
    authority = authority.substr(0, port_colon);
  }
  parts.host = std::string(authority);
  return parts;
}

bool is_valid_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return all_of(host.substr(1, host.size() - 2),
                  [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  }
  return !host.empty() && host.size() <= 253 &&
         all_of(host, [](char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '-'; });
}

bool is_valid_port(std::string_view port) {
  if (port.empty()) return true;
  if (!is_digits(port) || port.size() > 5) return false;
  const long value = std::strtol(std::string(port).c_str(), nullptr, 10);
  return value >= 1 && value <= 65535;
}

// The characters a path or query may hold as written: unreserved, sub-delims,
// ":", "@", "/", "?" and percent escapes. Nothing that could end a request
// line or a header: no blank, no control, nothing outside ASCII.
bool is_valid_path_or_query(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (is_alpha(c) || is_digit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:@/?").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_ntfy_topic(std::string_view topic) {
  return !topic.empty() && topic.size() <= 64 &&
         all_of(topic, [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; });
}

// What a secret must be to travel in a header line or a URL path untouched.
bool is_header_safe_token(std::string_view token) {
  return !token.empty() && all_of(token, [](char c) { return c > 0x20 && c < 0x7f; });
}

bool is_telegram_token(std::string_view token) {
  return !token.empty() && all_of(token, [](char c) {
    return is_alpha(c) || is_digit(c) || c == ':' || c == '_' || c == '-';
  });
}

std::optional<PushKind> kind_named(std::string_view name) {
  if (name == "ntfy") return PushKind::ntfy;
  if (name == "gotify") return PushKind::gotify;
  if (name == "telegram") return PushKind::telegram;
  if (name == "webhook") return PushKind::webhook;
  return std::nullopt;
}

struct SchemeKind {
  std::optional<PushKind> kind;  // none: http(s), the kind comes from the fields
  bool https = false;
};

std::optional<SchemeKind> scheme_kind(std::string_view scheme) {
  if (scheme == "ntfy") return SchemeKind{PushKind::ntfy, false};
  if (scheme == "ntfys") return SchemeKind{PushKind::ntfy, true};
  if (scheme == "gotify") return SchemeKind{PushKind::gotify, false};
  if (scheme == "gotifys") return SchemeKind{PushKind::gotify, true};
  if (scheme == "tgram") return SchemeKind{PushKind::telegram, true};
  if (scheme == "json") return SchemeKind{PushKind::webhook, false};
  if (scheme == "jsons") return SchemeKind{PushKind::webhook, true};
  if (scheme == "http") return SchemeKind{std::nullopt, false};
  if (scheme == "https") return SchemeKind{std::nullopt, true};
  return std::nullopt;
}

// "bot" and a token with its ":" (bot 123:ABC...): a telegram API path segment.
bool is_bot_segment(std::string_view segment) {
  return segment.size() > 3 && segment.substr(0, 3) == "bot" &&
         segment.find(':') != std::string_view::npos;
}

std::string redacted_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    out += is_bot_segment(segment) ? std::string_view("bot***") : segment;
    if (end == path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::string redacted_query(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (!pair.empty()) out += equals == std::string_view::npos ? "***" : std::string(pair.substr(0, equals)) + "=***";
    if (end == query.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

// Every error names the target the same way.
std::string target_error(int number, std::string_view url, std::string_view problem) {
  return "push target " + std::to_string(number) + " (" + redacted_url(url) + "): " +
         std::string(problem);
}

// The token for the target: its file when one is named, else the environment.
struct TokenSource {
  std::optional<std::string> token;
  std::string error;
};

TokenSource find_token(const PushFields& fields, int number,
                       const EnvironmentLookup& environment) {
  if (fields.token_file) {
    TokenFileRead read = read_token_file(*fields.token_file);
    return {std::move(read.token), std::move(read.error)};
  }
  const std::string variable = push_token_variable(number);
  std::optional<std::string> value = environment ? environment(variable) : std::nullopt;
  if (!value || trimmed(*value).empty()) return {};
  const std::string token(trimmed(*value));
  if (!is_header_safe_token(token)) {
    return {std::nullopt, variable + " holds a blank or a character a header cannot carry"};
  }
  return {token, ""};
}

std::string http_scheme(bool https) { return https ? "https://" : "http://"; }

std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string_view push_kind_name(PushKind kind) {
  switch (kind) {
    case PushKind::ntfy: return "ntfy";
    case PushKind::gotify: return "gotify";
    case PushKind::telegram: return "telegram";
    case PushKind::webhook: return "webhook";
  }
  return "webhook";
}

EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string push_token_variable(int number) {
  return "FUELCARD_PUSH_TOKEN_" + std::to_string(number);
}

ParsedPushTriggers parse_push_triggers(const std::vector<std::string>& texts) {
  ParsedPushTriggers parsed;
  const auto add = [&](PushTrigger trigger) {
    if (std::find(parsed.triggers.begin(), parsed.triggers.end(), trigger) ==
        parsed.triggers.end()) {
      parsed.triggers.push_back(trigger);
    }
  };
  // "below=N" and "failure=K": a whole number from `least` up.
  const auto number_after = [](std::string_view piece, std::size_t prefix, long long least,
                               long long most) -> std::optional<long long> {
    const std::string_view digits = piece.substr(prefix);
    if (!is_digits(digits) || digits.size() > 12) return std::nullopt;
    const long long value = std::strtoll(std::string(digits).c_str(), nullptr, 10);
    if (value < least || value > most) return std::nullopt;
    return value;
  };
  for (const std::string& text : texts) {
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(',', start), text.size());
      const std::string_view piece = trimmed(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (piece == "in-stock") {
        add({PushTrigger::Kind::in_stock, 0});
      } else if (piece == "change") {
        add({PushTrigger::Kind::change, 0});
      } else if (piece.starts_with("below=")) {
        const auto value = number_after(piece, 6, 1, 1'000'000'000'000LL);
        if (!value) return {{}, "push trigger " + utf8::safe(piece) + ": below=N takes a stock N of 1 or more"};
        add({PushTrigger::Kind::below, *value});
      } else if (piece.starts_with("failure=")) {
        const auto value = number_after(piece, 8, 1, longest_failure_run);
        if (!value) {
          return {{}, "push trigger " + utf8::safe(piece) +
                          ": failure=K takes a count K of failing checks in a row, 1 to " +
                          std::to_string(longest_failure_run)};
        }
        add({PushTrigger::Kind::failure, *value});
      } else {
        return {{}, "push trigger \"" + utf8::safe(piece) +
                        "\" is none of in-stock, change, below=N, failure=K"};
      }
    }
  }
  if (parsed.triggers.empty()) parsed.triggers.push_back({PushTrigger::Kind::in_stock, 0});
  return parsed;
}

TokenFileRead read_token_file(const std::string& path) {
  const std::string named = "token file " + utf8::safe(path);
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    return {std::nullopt, named + " cannot be read: " + (error ? error.message() : "not found")};
  }
  if (!std::filesystem::is_regular_file(status)) return {std::nullopt, named + " is not a file"};
#ifndef _WIN32
  using std::filesystem::perms;
  const perms open_to_others = perms::group_all | perms::others_all;
  if ((status.permissions() & open_to_others) != perms::none) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions() & perms::mask));
    return {std::nullopt, named + " may be read by others (mode " + mode +
                              "); make it private to you: chmod 600 " + utf8::safe(path)};
  }
#endif
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {std::nullopt, named + " cannot be read: " + error.message()};
  if (size > longest_token_file) return {std::nullopt, named + " is too large for a token"};
  std::ifstream file(path, std::ios::binary);
  std::string content(static_cast<std::size_t>(size), '\0');
  if (!file || !file.read(content.data(), static_cast<std::streamsize>(content.size()))) {
    return {std::nullopt, named + " cannot be read"};
  }
  const std::string token(trimmed(content));
  if (token.empty()) return {std::nullopt, named + " is empty"};
  if (!is_header_safe_token(token)) {
    return {std::nullopt, named + " holds a blank, a line break or a character a header cannot carry"};
  }
  return {token, ""};
}

std::string redacted_url(std::string_view url) {
  const std::optional<UrlParts> parts = split_url(url);
  // Without its parts told apart, anything but a plain name could hold a secret.
  if (!parts) {
    const bool plain = url.find_first_of(":@") == std::string_view::npos;
    return plain ? utf8::safe(url) : std::string("***");
  }
  std::string out = parts->scheme + "://";
  if (parts->userinfo) {
    out += parts->userinfo->find(':') == std::string::npos ? "***@" : "***:***@";
  }
  if (parts->scheme == "tgram" && !(is_numeric_chat(parts->host) && parts->port.empty())) {
    out += parts->host.empty() && parts->port.empty() ? "" : "***";
  } else {
    out += parts->origin();
  }
  out += redacted_path(parts->path);
  // Appended piece by piece: gcc 12 warns falsely (-Wrestrict) on "?" + text.
  if (parts->query) out.append("?").append(redacted_query(*parts->query));
  if (parts->fragment) out += "#***";
  return utf8::safe(out);
}

ParsedPushTarget parse_push_target(std::string_view url, const PushFields& fields, int number,
                                   PushSource source, const EnvironmentLookup& environment) {
  const auto fail = [&](std::string_view problem) {
    return ParsedPushTarget{std::nullopt, target_error(number, url, problem)};
  };
  const std::optional<UrlParts> parts = split_url(url);
  if (!parts) return fail("not a URL (scheme://host/...)");
  const std::optional<SchemeKind> scheme = scheme_kind(parts->scheme);
  if (!scheme) {
    return fail("unknown scheme " + utf8::safe(parts->scheme) +
                "://; use ntfy(s)://, gotify(s)://, tgram://, json(s):// or http(s):// with a kind");
  }
  if (parts->userinfo) {
    const bool has_password = parts->userinfo->find(':') != std::string::npos;
    if (has_password && source == PushSource::command_line) {
      return fail("a password in a URL on the command line can be read by every user in the "
                  "process list; put it in token_file (in the config) or " +
                  push_token_variable(number) + " instead");
    }
    return fail("no user or password in the URL: the target's token goes in token_file or " +
                push_token_variable(number));
  }

  std::optional<PushKind> kind = scheme->kind;
  if (fields.kind) {
    const std::optional<PushKind> named = kind_named(*fields.kind);
    if (!named) return fail("kind \"" + utf8::safe(*fields.kind) + "\" is none of ntfy, gotify, telegram, webhook");
    if (kind && *kind != *named) {
      return fail("kind " + *fields.kind + " does not go with " + parts->scheme + "://");
    }
    kind = named;
  }
  if (!kind) return fail("an http(s) URL needs a kind: ntfy, gotify or webhook");
  if (*kind == PushKind::telegram && !scheme->kind) {
    return fail("a telegram target is written tgram://CHAT_ID; the API's base URL is the api key");
  }
  if (parts->fragment) return fail("a URL with a #fragment");

  PushTarget target;
  target.number = number;
  target.kind = *kind;
  target.shown = redacted_url(url);

  if (*kind != PushKind::telegram) {
    if (!is_valid_host(parts->host)) return fail("the host is missing or not a host name or address");
    if (!is_valid_port(parts->port)) return fail("the port is not a number from 1 to 65535");
    if (!is_valid_path_or_query(parts->path) ||
        (parts->query && !is_valid_path_or_query(*parts->query))) {
      return fail("the path or query holds a blank, a control or a non-ASCII character; "
                  "percent-encode it");
    }
    if (parts->query && *kind != PushKind::webhook) return fail("a ?query is only for a webhook");
  }
  if (fields.chat && *kind != PushKind::telegram) return fail("chat is for telegram targets only");
  if (fields.api && *kind != PushKind::telegram) return fail("api is for telegram targets only");
  if (fields.priority && (*kind == PushKind::telegram || *kind == PushKind::webhook)) {
    return fail("priority is for ntfy and gotify targets only");
  }

  const std::string base = http_scheme(scheme->https) + parts->origin();
  switch (*kind) {
    case PushKind::ntfy: {
      const std::string path = without_trailing_slashes(parts->path);
      const std::size_t last = path.rfind('/');
      const std::string topic = last == std::string::npos ? "" : path.substr(last + 1);
      if (!is_ntfy_topic(topic)) {
        return fail("an ntfy URL ends in its topic (letters, digits, _ and -, at most 64)");
      }
      target.topic = topic;
      target.endpoint = base + path.substr(0, last + 1);
      target.priority = 3;
      if (fields.priority) {
        if (*fields.priority < 1 || *fields.priority > 5) return fail("ntfy's priority is 1 to 5");
        target.priority = static_cast<int>(*fields.priority);
      }
      break;
    }
    case PushKind::gotify:
      target.endpoint = base + without_trailing_slashes(parts->path) + "/message";
      target.priority = 5;
      if (fields.priority) {
        if (*fields.priority < 0 || *fields.priority > 10) return fail("gotify's priority is 0 to 10");
        target.priority = static_cast<int>(*fields.priority);
      }
      break;
    case PushKind::telegram: {
      if (!parts->port.empty() || parts->query ||
          !without_trailing_slashes(parts->path).empty() ||
          (!parts->host.empty() && !is_numeric_chat(parts->host))) {
        return fail("a telegram target is written tgram://CHAT_ID; the bot token goes in "
                    "token_file or " + push_token_variable(number));
      }
      std::string chat = parts->host;
      if (fields.chat) {
        if (!is_chat(*fields.chat)) return fail("chat is a chat id (-?digits) or @name");
        if (!chat.empty() && chat != *fields.chat) return fail("the URL and chat name two chats");
        chat = *fields.chat;
      }
      if (chat.empty()) return fail("no chat: tgram://CHAT_ID, or chat = \"...\"");
      target.chat = chat;
      target.shown = "tgram://" + chat;
      const std::string api(fields.api ? std::string_view(*fields.api) : default_telegram_api);
      const std::optional<UrlParts> api_parts = split_url(api);
      if (!api_parts || (api_parts->scheme != "http" && api_parts->scheme != "https") ||
          api_parts->userinfo || api_parts->query || api_parts->fragment ||
          !is_valid_host(api_parts->host) || !is_valid_port(api_parts->port) ||
          !is_valid_path_or_query(api_parts->path)) {
        return fail("api is an http(s) URL without user, query or fragment");
      }
      target.endpoint = api_parts->scheme + "://" + api_parts->origin() +
                        without_trailing_slashes(api_parts->path);
      break;
    }
    case PushKind::webhook:
      target.endpoint = base + (parts->path.empty() ? "/" : parts->path) +
                        (parts->query ? "?" + *parts->query : "");
      break;
  }

  TokenSource token = find_token(fields, number, environment);
  if (!token.error.empty()) return fail(token.error);
  if (token.token) {
    if (*kind == PushKind::telegram && !is_telegram_token(*token.token)) {
      return fail("the bot token holds a character a bot token does not have");
    }
    target.token = std::move(*token.token);
  } else if (*kind == PushKind::gotify || *kind == PushKind::telegram) {
    return fail(std::string(*kind == PushKind::gotify ? "gotify needs the application's token"
                                                      : "telegram needs the bot's token") +
                ": token_file = \"FILE\" or " + push_token_variable(number));
  }

  const ParsedPushTriggers triggers = parse_push_triggers(fields.on);
  if (!triggers.error.empty()) return fail(triggers.error);
  target.rules.triggers = triggers.triggers;
  for (const std::string& item : fields.items) {
    if (item.empty()) return fail("an empty item name in items");
  }
  target.rules.items = fields.items;
  if (fields.cooldown) {
    if (fields.cooldown->count() < 0 || *fields.cooldown > longest_push_cooldown) {
      return fail("the cooldown is 0 to 86400 seconds");
    }
    target.rules.cooldown = *fields.cooldown;
  }
  return {std::move(target), ""};
}

}  // namespace fuelcard::watch
