// Cookie capture from a response header block and the merge into the
// caller's cookie text.
#include "web/cookies.h"

#include <unordered_set>

namespace fuelcard {
namespace {

// Drops the last count bytes; a shorter text becomes empty.
void drop_last(Text& text, int count) {
  text.resize(text_length(text) > count ? text.size() - count : 0);
}

}  // namespace

void collect_response_cookies(std::string_view response_headers, Text& response_cookies) {
  Text collected;
  for (const Text& line : split_text(response_headers, "\r\n")) {
    if (find_text(line, "Set-Cookie") == -1) continue;
    if (find_text(line, ";") == -1) {
      collected += trim_spaces(replace_text(line, "Set-Cookie:", {}, 1, -1, false));
    } else {
      collected += trim_spaces(text_between(line, "Set-Cookie:", ";"));
    }
    collected += "; ";
  }
  drop_last(collected, 2);
  response_cookies = std::move(collected);
}

Text merge_cookies(Text& cookies, Text& response_cookies) {
  cookies = remove_spaces(cookies);
  response_cookies = remove_spaces(response_cookies);
  const TextList old_items = split_text(cookies, ";");
  TextList merged = split_text(response_cookies, ";");

  // The names the merged list holds, so that each old item is tested against
  // the list as it stands without scanning it.
  std::unordered_set<Text> merged_names;
  merged_names.reserve(merged.size() + old_items.size());
  for (const Text& item : merged) merged_names.insert(cookie_name(item));
  for (const Text& item : old_items) {
    if (merged_names.insert(cookie_name(item)).second) merged.push_back(item);
  }

  Text joined;
  for (const Text& item : merged) {
    if (right_text(item, 8) == "=deleted") continue;
    joined += item;
    joined += "; ";
  }
  drop_last(joined, 2);
  cookies = join_unique(joined, "; ");
  return cookies;
}

Text cookie_name(std::string_view item) {
  const int equals = find_text(item, "=");
  if (equals == -1) return trim_spaces(item);
  return trim_spaces(left_text(item, equals - 1));
}

bool has_cookie_name(const TextList& list, std::string_view name) {
  for (const Text& item : list) {
    if (cookie_name(item) == name) return true;
  }
  return false;
}

Text join_unique(std::string_view text, std::string_view separator) {
  const TextList parts = split_text(text, separator);
  // Views into parts, which outlives the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(parts.size());
  Text result;
  for (const Text& part : parts) {
    if (!seen.insert(part).second) continue;
    result += part;
    result += separator;
  }
  drop_last(result, text_length(separator));
  return result;
}

std::int32_t find_item(const TextList& list, std::string_view item) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (compare_text(list[i], item) == 0) return static_cast<std::int32_t>(i + 1);
  }
  return -1;
}

}  // namespace fuelcard
