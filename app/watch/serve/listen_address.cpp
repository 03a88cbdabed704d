#include "serve/listen_address.h"

#include <charconv>
#include <initializer_list>
#include <string>

namespace fuelcard::watch::serve {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Four dot-separated decimal parts of 0..255, the first one 127.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc{} || end != part.data() + part.size() ||
        value > 255)
      return false;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

// The pieces one after another; appends, where gcc 12 warns falsely about
// chains of operator+ that start with a literal.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (const std::string_view piece : pieces) text.append(piece);
  return text;
}

}  // namespace

ListenAddressParse parse_listen_address(std::string_view text) {
  ListenAddressParse parse;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    parse.error = joined({"'", text, "' is not ADDRESS:PORT"});
    return parse;
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = without_brackets(host);
  } else if (host.find(':') != std::string_view::npos) {
    parse.error = joined({"an IPv6 address goes in brackets: [", host, "]:", port});
    return parse;
  }
  if (host.empty()) {
    parse.error = joined({"'", text, "' names no address"});
    return parse;
  }
  int value = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value < 0 ||
      value > 65535) {
    parse.error = joined({"port '", port, "' is not a number from 0 to 65535"});
    return parse;
  }
  parse.address = {std::string(host), value};
  return parse;
}

bool is_loopback_host(std::string_view host) {
  host = without_brackets(host);
  return equal_ignoring_case(host, "localhost") || host == "::1" || is_loopback_ipv4(host);
}

std::string listen_url(std::string_view host, int port) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  const std::string number = std::to_string(port);
  return ipv6 ? joined({"http://[", host, "]:", number, "/"})
              : joined({"http://", host, ":", number, "/"});
}

bool host_header_is_loopback(std::string_view host_header) {
  std::string_view name = host_header;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(0, close + 1);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return is_loopback_host(name);
}

}  // namespace fuelcard::watch::serve
