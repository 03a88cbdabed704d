#include "serve/token.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace fuelcard::watch::serve {
namespace {

constexpr std::size_t shortest_token = 16;
constexpr std::size_t longest_token = 512;

bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~+/=", c) != nullptr;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// An error text when the file's mode lets anyone but its owner in.
std::string access_error(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return "cannot read token file '" + path + "': " + std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "token file '" + path + "' is not a regular file";
#ifndef _WIN32
  if ((status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "token file '" + path + "' may be read by its group or others (mode " + mode +
           "); make it private: chmod 600 '" + path + "'";
  }
#endif
  return {};
}

}  // namespace

TokenFileRead read_token_file(const std::string& path) {
  TokenFileRead read;
  read.error = access_error(path);
  if (!read.error.empty()) return read;
  std::ifstream file(path, std::ios::binary);
  std::string line;
  if (!file || !std::getline(file, line)) {
    read.error = "cannot read token file '" + path + "'";
    return read;
  }
  const std::string_view token = trimmed(line);
  bool well_formed = token.size() >= shortest_token && token.size() <= longest_token;
  for (const char c : token) well_formed = well_formed && is_token_character(c);
  if (!well_formed) {
    read.error = "token file '" + path + "' must hold one token of " +
                 std::to_string(shortest_token) + " to " + std::to_string(longest_token) +
                 " characters from A-Z a-z 0-9 - . _ ~ + / = on its first line";
    return read;
  }
  read.token = std::string(token);
  return read;
}

bool same_token(std::string_view expected, std::string_view given) {
  // Every byte of the longer one is looked at, so the time says nothing
  // about where they first differ.
  const std::size_t length = expected.size() > given.size() ? expected.size() : given.size();
  unsigned difference = expected.size() == given.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    const unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0 && !expected.empty();
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  authorization = trimmed(authorization);
  constexpr std::string_view scheme = "bearer";
  if (authorization.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i])
      return std::nullopt;
  }
  if (authorization[scheme.size()] != ' ') return std::nullopt;
  const std::string_view token = trimmed(authorization.substr(scheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string_view> cookie_value(std::string_view cookie_header,
                                             std::string_view name) {
  while (!cookie_header.empty()) {
    const std::size_t end = cookie_header.find(';');
    const std::string_view pair = trimmed(cookie_header.substr(0, end));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name)
      return trimmed(pair.substr(equals + 1));
    if (end == std::string_view::npos) break;
    cookie_header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace fuelcard::watch::serve
