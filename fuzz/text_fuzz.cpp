// Fuzz target: the text operations against the plain reference walk and
// against the rules' invariants.
//
// Input: text 0x00 subtext 0x00 replacement 0x00 parameters. Parameter 0:
// bit 0 ignore_case for the searches, bit 1 match_case for replace_text.
// Parameter 1 picks start_position in -1 .. length + 1, parameter 2 the
// count in -1 .. 3, parameter 3 repeats the text (see FuzzInput), parameters
// 4 .. 11 are two bounds for random_int (little-endian 32-bit). The
// reference, which is quadratic, only checks texts up to reference_limit.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "text/random.h"
#include "text/text.h"
#include "text_walk.h"

namespace fuelcard::fuzz {
namespace {

constexpr std::size_t reference_limit = 1 << 16;

// Whether the walk from offset from reaches offset at as a character start.
bool starts_character_from(std::string_view text, std::size_t from, std::size_t at) {
  std::size_t i = from;
  while (i < at) i += walk::step(text, i);
  return i == at;
}

// split then join gives back the text, but for a separator at the very end,
// which gives no empty last item.
void check_split(std::string_view text, std::string_view separator, bool with_reference) {
  const TextList items = split_text(text, separator);
  if (with_reference) FUZZ_CHECK(items == walk::split(text, separator));
  if (text.empty()) {
    FUZZ_CHECK(items.empty());
    return;
  }
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  FUZZ_CHECK(joined == text || joined + std::string(separator) == text);
  FUZZ_CHECK(!items.empty());
}

void check_find(std::string_view text, std::string_view sub, int start, bool ignore_case,
                bool with_reference) {
  const int found = find_text(text, sub, start, ignore_case);
  if (with_reference) FUZZ_CHECK(found == walk::find(text, sub, start, ignore_case));
  FUZZ_CHECK(found == -1 || (found >= 1 && static_cast<std::size_t>(found) <= text.size()));
  if (found == -1 || sub.empty()) return;
  const std::size_t offset = static_cast<std::size_t>(found) - 1;
  const std::size_t from = start > 1 ? static_cast<std::size_t>(start) - 1 : 0;
  FUZZ_CHECK(offset >= from && offset + sub.size() <= text.size());
  FUZZ_CHECK(walk::matches(text, offset, sub, ignore_case));
  FUZZ_CHECK(starts_character_from(text, from, offset));
  FUZZ_CHECK(!walk::incomplete_at(text, offset));
}

void check_replace(std::string_view text, std::string_view sub, std::string_view replacement,
                   int start, int count, bool match_case, bool with_reference) {
  const Text replaced = replace_text(text, sub, replacement, start, count, match_case);
  if (with_reference) {
    FUZZ_CHECK(replaced == walk::replace(text, sub, replacement, start, count, match_case));
  }
  FUZZ_CHECK(replace_text(text, {}, replacement, start, count, match_case) == text);
  FUZZ_CHECK(replace_text(text, sub, replacement, start, 0, match_case) == text);
  // Replacing exact matches by themselves changes nothing, except that a
  // one-byte walk that reaches an incomplete last character drops it.
  const Text same = replace_text(text, sub, sub, start, count, true);
  FUZZ_CHECK(same == text || (sub.size() == 1 && same.size() + 1 == text.size() &&
                              text.starts_with(same) && walk::at(text, text.size() - 1) >= 0x80));
  // The bytes before the start are never touched.
  const std::size_t from = start > 1 ? static_cast<std::size_t>(start) - 1 : 0;
  if (from < text.size()) FUZZ_CHECK(std::string_view(replaced).starts_with(text.substr(0, from)));
}

void check_blanks(std::string_view text, bool with_reference) {
  const Text trimmed = trim_spaces(text);
  const Text removed = remove_spaces(text);
  if (with_reference) {
    FUZZ_CHECK(trimmed == walk::trim(text));
    FUZZ_CHECK(removed == walk::remove_blanks(text));
  }
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(trimmed.empty() || !walk::blank_at(trimmed, 0));
  // Blanks are whole characters, so removing them leaves every other
  // character where the walk finds it: nothing is left to remove.
  FUZZ_CHECK(remove_spaces(removed) == removed);
  FUZZ_CHECK(removed.size() <= text.size());
}

void check_cuts(std::string_view text, int position, int count) {
  FUZZ_CHECK(left_text(text, count) == walk::left(text, count));
  FUZZ_CHECK(right_text(text, count) == walk::right(text, count));
  FUZZ_CHECK(mid_text(text, position, count) == walk::mid(text, position, count));
  FUZZ_CHECK(text_length(text) == static_cast<int>(text.size()));
  const int length = text_length(text);
  FUZZ_CHECK(join_texts({left_text(text, position), mid_text(text, position + 1, length)}) ==
                 text ||
             position < 0);
}

void check_compare(std::string_view a, std::string_view b) {
  const int ab = compare_text(a, b);
  const int expected = std::string(a).compare(std::string(b));  // unsigned bytes
  FUZZ_CHECK(ab == (expected < 0 ? -1 : expected > 0 ? 1 : 0));
  FUZZ_CHECK(compare_text(b, a) == -ab);
}

void check_numbers(std::string_view text) {
  std::int32_t value = 0;
  std::memcpy(&value, text.data(), std::min(text.size(), sizeof value));
  const Text digits = to_text(value);
  std::int32_t back = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), back);
  FUZZ_CHECK(result.ec == std::errc() && result.ptr == digits.data() + digits.size());
  FUZZ_CHECK(back == value);
}

// random_int stays within its bounds, negative ones counting as 0 and
// swapped ones put in order; equal bounds give that bound.
void check_random(const FuzzInput& input) {
  std::uint8_t bytes[8];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = input.param(4 + i);
  std::int32_t bounds[2];
  std::memcpy(bounds, bytes, sizeof bounds);
  const std::int32_t a = std::max(bounds[0], 0);
  const std::int32_t b = std::max(bounds[1], 0);
  const std::int32_t value = random_int(bounds[0], bounds[1]);
  FUZZ_CHECK(value >= std::min(a, b) && value <= std::max(a, b));
  // r is at most 32767, so the value never lies further than that above low.
  FUZZ_CHECK(value - std::min(a, b) <= 32767);
}

}  // namespace
}  // namespace fuelcard::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuelcard;
  using namespace fuelcard::fuzz;
  const FuzzInput input(data, size, 4);
  const Text text = repeated(input.field(0), input.repeat_count(3));
  const Text& sub = input.field(1);
  const Text& replacement = input.field(2);
  const bool ignore_case = input.flag(0);
  const bool match_case = input.flag(1);
  const int start = static_cast<int>(input.param(1) % (text.size() + 3)) - 1;
  const int count = static_cast<int>(input.param(2) % 5) - 1;
  const bool with_reference = text.size() <= reference_limit;

  // The whole input as Bytes: its text ends at the first 0x00.
  FUZZ_CHECK(to_text(Bytes(data, data + size)) == input.field(0));

  check_find(text, sub, start, ignore_case, with_reference);
  check_find(text, sub, 0, !ignore_case, with_reference);
  check_replace(text, sub, replacement, start, count, match_case, with_reference);
  check_split(text, sub, with_reference);
  check_blanks(text, with_reference);
  // Counts of -1 .. 2 and, in place of 3, the whole length.
  check_cuts(text, start, count == 3 ? static_cast<int>(text.size()) : count);
  check_compare(text, sub);
  check_compare(sub, replacement);
  check_numbers(sub);
  check_random(input);
  if (with_reference) {
    FUZZ_CHECK(text_between(text, sub, replacement, start, ignore_case) ==
               walk::between(text, sub, replacement, start, ignore_case));
  }
  return 0;
}
