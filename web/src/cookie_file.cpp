// Netscape cookie files: parsing, matching, formatting and the file edge.
#include "web/cookie_file.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "web/automation.h"

namespace fuelcard {
namespace {

constexpr std::string_view http_only_prefix = "#HttpOnly_";

std::vector<std::string_view> tab_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

std::optional<bool> flag(std::string_view field) {
  if (field == "TRUE") return true;
  if (field == "FALSE") return false;
  return std::nullopt;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Bytes that would end the cookie in a Cookie header or a header line.
bool is_cookie_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == ';' || c == ',' || is_control(c); });
}

bool is_cookie_name(std::string_view text) {
  return !text.empty() && is_cookie_value(text) && text.find(' ') == std::string_view::npos &&
         text.find('=') == std::string_view::npos;
}

// A domain or path field: no blank, no control byte.
bool is_plain_field(std::string_view text) {
  return !text.empty() &&
         std::none_of(text.begin(), text.end(), [](char c) { return c == ' ' || is_control(c); });
}

std::optional<FileCookie> parse_line(std::string_view line) {
  FileCookie cookie;
  if (line.starts_with(http_only_prefix)) {
    cookie.http_only = true;
    line.remove_prefix(http_only_prefix.size());
  }
  const std::vector<std::string_view> fields = tab_fields(line);
  if (fields.size() != 7) return std::nullopt;
  const auto subdomains = flag(fields[1]);
  const auto secure = flag(fields[3]);
  std::int64_t expires = 0;
  const auto [end, error] =
      std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), expires);
  if (!subdomains || !secure || error != std::errc() ||
      end != fields[4].data() + fields[4].size() || expires < 0 || !is_plain_field(fields[0]) ||
      !is_plain_field(fields[2]) || !is_cookie_name(fields[5]) || !is_cookie_value(fields[6])) {
    return std::nullopt;
  }
  cookie.domain = fields[0];
  cookie.include_subdomains = *subdomains;
  cookie.path = fields[2];
  cookie.secure = *secure;
  cookie.expires = expires;
  cookie.name = fields[5];
  cookie.value = fields[6];
  return cookie;
}

bool same_host(std::string_view a, std::string_view b) { return same_member_name(a, b); }

bool host_matches(const FileCookie& cookie, std::string_view host) {
  std::string_view domain = cookie.domain;
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (same_host(host, domain)) return true;
  return cookie.include_subdomains && host.size() > domain.size() + 1 &&
         host[host.size() - domain.size() - 1] == '.' &&
         same_host(host.substr(host.size() - domain.size()), domain);
}

bool path_matches(std::string_view cookie_path, std::string_view path) {
  if (!path.starts_with(cookie_path)) return false;
  return path.size() == cookie_path.size() || cookie_path.ends_with('/') ||
         path[cookie_path.size()] == '/';
}

}  // namespace

CookieFile parse_cookie_file(std::string_view text) {
  CookieFile file;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool comment = line.starts_with('#') && !line.starts_with(http_only_prefix);
    if (comment || line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (auto cookie = parse_line(line)) {
      file.cookies.push_back(std::move(*cookie));
    } else {
      ++file.skipped_lines;
    }
  }
  return file;
}

std::string format_cookie_file(const std::vector<FileCookie>& cookies) {
  std::string text = "# Netscape HTTP Cookie File\n";
  for (const FileCookie& cookie : cookies) {
    if (cookie.http_only) text += http_only_prefix;
    text += cookie.domain;
    text += cookie.include_subdomains ? "\tTRUE\t" : "\tFALSE\t";
    text += cookie.path;
    text += cookie.secure ? "\tTRUE\t" : "\tFALSE\t";
    text += std::to_string(cookie.expires);
    text += '\t';
    text += cookie.name;
    text += '\t';
    text += cookie.value;
    text += '\n';
  }
  return text;
}

bool cookie_matches(const FileCookie& cookie, std::string_view host, std::string_view path,
                    bool secure, std::int64_t now) {
  return host_matches(cookie, host) && path_matches(cookie.path, path) &&
         (secure || !cookie.secure) && (cookie.expires == 0 || cookie.expires > now);
}

Text cookie_header(const std::vector<FileCookie>& cookies, std::string_view host,
                   std::string_view path, bool secure, std::int64_t now) {
  Text header;
  for (const FileCookie& cookie : cookies) {
    if (!cookie_matches(cookie, host, path, secure, now)) continue;
    if (!header.empty()) header += "; ";
    header += cookie.name;
    header += '=';
    header += cookie.value;
  }
  return header;
}

std::vector<FileCookie> session_cookies(std::string_view cookies, std::string_view host,
                                        bool secure) {
  std::vector<FileCookie> session;
  for (const Text& item : split_text(cookies, ";")) {
    const Text trimmed = trim_spaces(item);
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) continue;
    FileCookie cookie;
    cookie.domain = host;
    cookie.secure = secure;
    cookie.name = trimmed.substr(0, equals);
    cookie.value = trimmed.substr(equals + 1);
    if (!is_plain_field(cookie.domain) || !is_cookie_name(cookie.name) ||
        !is_cookie_value(cookie.value)) {
      continue;
    }
    session.push_back(std::move(cookie));
  }
  return session;
}

std::optional<CookieFile> read_cookie_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_cookie_file(text.str());
}

bool write_cookie_file(const std::filesystem::path& path, const std::vector<FileCookie>& cookies) {
  std::filesystem::path fresh = path;
  fresh += ".new";
  std::error_code error;
  std::filesystem::remove(fresh, error);
  {
    // Made empty and closed to its owner before a value goes in.
    std::ofstream create(fresh, std::ios::binary | std::ios::trunc);
    if (!create) return false;
  }
  std::filesystem::permissions(
      fresh, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, error);
  if (error) {
    std::filesystem::remove(fresh, error);
    return false;
  }
  std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
  out << format_cookie_file(cookies);
  out.close();
  if (!out) {
    std::filesystem::remove(fresh, error);
    return false;
  }
  std::filesystem::rename(fresh, path, error);
  if (error) {
    std::filesystem::remove(fresh, error);
    return false;
  }
  return true;
}

}  // namespace fuelcard
