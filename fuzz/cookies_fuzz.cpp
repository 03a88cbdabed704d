// Fuzz target: cookie capture from a response header block and the merge
// into the caller's cookie text, against a step-by-step version of the rules
// over the reference walk (the plain list scans the rules describe, where
// the library keeps sets of names and items).
//
// Input: cookies 0x00 response_headers 0x00 parameters. Parameter 1 repeats
// response_headers, parameter 2 repeats cookies (see FuzzInput). The header
// block goes through the Set-Cookie spelling rewrite that web_request makes
// before the capture.
#include <cstdint>

#include "fuzz_input.h"
#include "text/text.h"
#include "text_walk.h"
#include "web/cookies.h"

namespace fuelcard::fuzz {
namespace {

constexpr std::size_t reference_limit = 1 << 12;

Text drop_last(Text text, std::size_t count) {
  text.resize(text.size() > count ? text.size() - count : 0);
  return text;
}

Text reference_collect(std::string_view headers) {
  Text collected;
  for (const Text& line : walk::split(headers, "\r\n")) {
    if (walk::find(line, "Set-Cookie", 0, false) == -1) continue;
    if (walk::find(line, ";", 0, false) == -1) {
      collected += walk::trim(walk::replace(line, "Set-Cookie:", {}, 1, -1, false));
    } else {
      collected += walk::trim(walk::between(line, "Set-Cookie:", ";", 0, false));
    }
    collected += "; ";
  }
  return drop_last(collected, 2);
}

Text reference_cookie_name(std::string_view item) {
  const int equals = walk::find(item, "=", 0, false);
  return walk::trim(equals == -1 ? Text(item) : walk::left(item, equals - 1));
}

bool reference_has_name(const TextList& list, std::string_view name) {
  for (const Text& item : list) {
    if (reference_cookie_name(item) == name) return true;
  }
  return false;
}

Text reference_join_unique(std::string_view text, std::string_view separator) {
  TextList seen;
  Text result;
  for (const Text& part : walk::split(text, separator)) {
    bool repeated_part = false;
    for (const Text& earlier : seen) repeated_part = repeated_part || earlier == part;
    if (repeated_part) continue;
    seen.push_back(part);
    result += part;
    result += separator;
  }
  return drop_last(result, separator.size());
}

// Returns the merged cookies; response_cookies is rewritten as the rules say.
Text reference_merge(std::string_view cookies, Text& response_cookies) {
  const Text old_text = walk::remove_blanks(cookies);
  response_cookies = walk::remove_blanks(response_cookies);
  TextList merged = walk::split(response_cookies, ";");
  for (const Text& item : walk::split(old_text, ";")) {
    if (!reference_has_name(merged, reference_cookie_name(item))) merged.push_back(item);
  }
  Text joined;
  for (const Text& item : merged) {
    if (walk::right(item, 8) == "=deleted") continue;
    joined += item + "; ";
  }
  return reference_join_unique(drop_last(joined, 2), "; ");
}

}  // namespace
}  // namespace fuelcard::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuelcard;
  using namespace fuelcard::fuzz;
  const FuzzInput input(data, size, 3);
  const Text given_cookies = repeated(input.field(0), input.repeat_count(2));
  const Text raw_headers = repeated(input.field(1), input.repeat_count(1));
  const Text headers = replace_text(raw_headers, "Set-Cookie", "Set-Cookie", 1, -1, false);

  Text response_cookies = "left over";
  collect_response_cookies(headers, response_cookies);
  const Text collected = response_cookies;
  Text cookies = given_cookies;
  const Text returned = merge_cookies(cookies, response_cookies);

  FUZZ_CHECK(returned == cookies);
  FUZZ_CHECK(response_cookies == remove_spaces(collected));
  FUZZ_CHECK(find_text(headers, "Set-Cookie") != -1 || collected.empty());

  if (headers.size() + given_cookies.size() <= reference_limit) {
    FUZZ_CHECK(headers == walk::replace(raw_headers, "Set-Cookie", "Set-Cookie", 1, -1, false));
    FUZZ_CHECK(collected == reference_collect(headers));
    Text expected_response_cookies = collected;
    FUZZ_CHECK(cookies == reference_merge(given_cookies, expected_response_cookies));
    FUZZ_CHECK(response_cookies == expected_response_cookies);
  }
  return 0;
}
