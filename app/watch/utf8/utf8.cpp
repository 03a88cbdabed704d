// Decoding, making safe and shortening UTF-8 for people.
#include "utf8/utf8.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fuelcard::watch::utf8 {
namespace {

using Range = std::pair<char32_t, char32_t>;

// East Asian Wide and Fullwidth blocks: two columns in a terminal.
constexpr std::array<Range, 18> wide_ranges{{
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD}, {0x16FE0, 0x18AFF},
}};

// Combining marks and zero-width characters: no column of their own.
constexpr std::array<Range, 7> zero_width_ranges{{
    {0x0300, 0x036F},
    {0x0483, 0x0489},
    {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},
    {0x200B, 0x200D},
    {0x20D0, 0x20FF},
    {0xFE20, 0xFE2F},
}};

template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t code) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return code >= r.first && code <= r.second; });
}

std::size_t code_columns(char32_t code) {
  if (in_ranges(zero_width_ranges, code)) return 0;
  return in_ranges(wide_ranges, code) ? 2 : 1;
}

template <typename Keep>
std::string replaced(std::string_view bytes, Keep keep) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = decode(bytes, pos);
    if (step.valid && keep(step.code)) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append(replacement);
    }
    pos += step.length;
  }
  return out;
}

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

Step decode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return {};
  }
  if (text.size() - pos < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return {};
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {};
  }
  return {value, length, true};
}

bool is_unsafe(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E ||
         code == 0x200F || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

std::string valid(std::string_view bytes) {
  return replaced(bytes, [](char32_t) { return true; });
}

std::string safe(std::string_view bytes) {
  return replaced(bytes, [](char32_t code) { return !is_unsafe(code); });
}

std::size_t columns(std::string_view utf8) {
  std::size_t total = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Step step = decode(utf8, pos);
    total += step.valid ? code_columns(step.code) : 1;
    pos += step.length;
  }
  return total;
}

std::string shorten_to_columns(std::string_view utf8, std::size_t max_columns) {
  if (columns(utf8) <= max_columns) return std::string(utf8);
  if (max_columns == 0) return {};
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < utf8.size()) {
    const Step step = decode(utf8, end);
    const std::size_t width = step.valid ? code_columns(step.code) : 1;
    if (used + width > max_columns - 1) break;
    used += width;
    end += step.length;
  }
  return std::string(utf8.substr(0, end)) + std::string(ellipsis);
}

std::string shorten_to_characters(std::string_view utf8, std::size_t max_characters) {
  if (max_characters == 0) return {};
  std::size_t count = 0;
  std::size_t end = 0;
  std::size_t last_kept_end = 0;  // the end of the first max_characters - 1 characters
  while (end < utf8.size()) {
    if (count + 1 == max_characters) last_kept_end = end;
    if (count == max_characters) {
      return std::string(utf8.substr(0, last_kept_end)) + std::string(ellipsis);
    }
    end += decode(utf8, end).length;
    ++count;
  }
  return std::string(utf8);
}

}  // namespace fuelcard::watch::utf8
