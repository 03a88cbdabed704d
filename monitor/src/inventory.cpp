// The inventory query and the checks that keep the shop host a plain
// host[:port] before it becomes part of the endpoint URL.
//
// Threading: every function may run on any thread at once; nothing is shared.
#include "monitor/inventory.h"

#include <cstddef>
#include <cstdlib>

#include "web/web_request.h"

namespace fuelcard {
namespace {

// "现有油卡 库存： " in GBK.
constexpr std::string_view report_prefix =
    "\xCF\xD6\xD3\xD0\xD3\xCD\xBF\xA8\x20\xBF\xE2\xB4\xE6\xA3\xBA\x20";
constexpr std::string_view line_end = "\r\n";

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Decimal without a leading zero (a lone "0" aside), at most max_value.
bool is_number_up_to(std::string_view s, unsigned max_value) {
  if (!all_digits(s) || s.size() > 5 || (s.size() > 1 && s.front() == '0')) return false;
  unsigned value = 0;
  for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= max_value;
}

bool is_ipv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = host.find('.');
    if (!is_number_up_to(host.substr(0, dot), 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 4;
    host.remove_prefix(dot + 1);
  }
}

// Letters, digits and inner hyphens, 1..63 bytes.
bool is_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!is_letter(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

// A name whose last label is all digits would be read as a (short-form)
// address by resolvers, so such names must be full dotted-quad addresses.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = host;;) {
    const std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!is_dns_label(last)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return all_digits(last) ? is_ipv4(host) : true;
}

}  // namespace

std::string_view built_in_shop_host() { return FUELCARD_BUILT_IN_SHOP_HOST; }

bool is_plain_host(std::string_view host) {
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (!is_number_up_to(port, 65535) || port == "0") return false;
    host = host.substr(0, colon);
  }
  return is_host_name(host);
}

std::optional<Text> shop_host(const char* environment_override) {
  const std::string_view host = environment_override != nullptr
                                    ? std::string_view(environment_override)
                                    : built_in_shop_host();
  if (!is_plain_host(host)) return std::nullopt;
  return Text(host);
}

Text inventory_url(std::string_view host) { return join_texts({"http://", host, inventory_path}); }

std::optional<Text> endpoint_url_from_environment() {
  const std::optional<Text> host = shop_host(std::getenv(shop_host_variable));
  if (!host) return std::nullopt;
  return inventory_url(*host);
}

WebRequestArgs inventory_request_args(const Text& endpoint_url, std::string_view product_id,
                                      std::string_view inventory_id) {
  // The URL also goes in as the extra header text: the request then carries
  // a header named "http" holding "//host/path", ahead of the defaults.
  WebRequestArgs args;
  args.url = endpoint_url;
  args.method = 1;
  args.post_text = join_texts({"productId=", product_id, "&inventoryId=", inventory_id});
  args.extra_headers = endpoint_url;
  return args;
}

void query_inventory(const Text& endpoint_url, AppendLogText append_log_text) {
  WebRequestArgs args =
      inventory_request_args(endpoint_url, fuel_card_product_id, fuel_card_inventory_id);
  // A failed request gives an empty body and so a line with an empty figure.
  // The figure is searched in the text to_text would make, seen in place:
  // a body may be large.
  const Bytes body = web_request(args);
  const std::string_view answer = text_view_of(body);
  const Text line = join_texts(
      {report_prefix, text_between(answer, figure_start_marker, figure_end_marker), line_end});
  append_log_text(line);
}

}  // namespace fuelcard
