// A plain step-by-step implementation of the character-stepping text
// operations, written from their rules with no shortcuts: one character at a
// time from the start of the walk, a full comparison at every step. It is the
// reference the library's scanning versions are checked against, in the
// generated-case tests and in the fuzz targets. Quadratic in the worst case;
// keep its inputs small.
//
// Threading: plain functions over their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/text.h"

namespace fuelcard::walk {

// Walks text by character, where a byte of 0x80 or more takes the following byte with it, and
// builds search, replacement, splitting and blank handling on that walk. Bytes are read as
// unsigned, since a signed char would never reach 0x80, and the index must lie inside the text.
// The walks check for an incomplete last character before they step, which keeps the index within
// the text. The marker search combines the replacement, the search and the byte cut.
inline unsigned char at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Folds only A to Z, for example 65 to 97, whatever the locale; bytes from 0x80 up stay as they
// are.
inline unsigned char folded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// The caller must first make sure that sub fits at i, as no length is checked here. Bytes are
// compared without regard to characters, so a second byte is folded too and a match may end on a
// lead byte.
inline bool matches(std::string_view text, std::size_t i, std::string_view sub, bool ignore_case) {
  for (std::size_t k = 0; k < sub.size(); ++k) {
    const unsigned char a = at(text, i + k);
    const unsigned char b = at(sub, k);
    if (ignore_case ? folded(a) != folded(b) : a != b) {
      return false;
    }
  }
  return true;
}

// A lead byte at the end is an incomplete character.
inline bool incomplete_at(std::string_view text, std::size_t i) {
  return at(text, i) >= 0x80 && i + 1 == text.size();
}
// Gives 2 even for a lead byte with nothing after it, so callers rule that case out first.
inline std::size_t step(std::string_view text, std::size_t i) {
  return at(text, i) >= 0x80 ? 2 : 1;
}

inline int find(std::string_view text, std::string_view sub, int start_position, bool ignore_case) {
  const std::size_t start = start_position > 1 ? static_cast<std::size_t>(start_position) - 1 : 0;
  if (start >= text.size()) {
    return -1;
  }
  // Comes after the start check: with "abc", start 3 gives 1 but start 4 gives -1.
  if (sub.empty()) {
    return 1;
  }
  for (std::size_t i = start; i < text.size(); i += step(text, i)) {
    // Tested before the comparison, so a lone lead byte at the end is never found on its own.
    if (text.size() - i < sub.size() || incomplete_at(text, i)) {
      return -1;
    }
    if (matches(text, i, sub, ignore_case)) {
      return static_cast<int>(i + 1);
    }
  }
  return -1;
}

inline Text replace(std::string_view text, std::string_view sub, std::string_view replacement,
                    int start_position, int count, bool match_case) {
  const std::size_t start = start_position > 1 ? static_cast<std::size_t>(start_position) - 1 : 0;
  if (text.empty() || sub.empty() || start >= text.size() || count == 0) {
    return Text(text);
  }
  Text out(text.substr(0, start));
  std::size_t i = start;
  int made = 0;
  while (i < text.size() && text.size() - i >= sub.size()) {
    if (incomplete_at(text, i)) {
      i = text.size();  // the byte is dropped
      break;
    }
    if (matches(text, i, sub, !match_case)) {
      out += replacement;
      // Advances by the subtext's length, not by a character, so the next step may begin on what
      // was a second byte.
      i += sub.size();
      // A count of -1 never equals made, which only grows from 1, so it means no limit.
      if (++made == count) {
        break;
      }
    } else {
      out += text.substr(i, step(text, i));
      i += step(text, i);
    }
  }
  // Copies what the walk did not reach: a tail shorter than sub, or the rest after the last
  // allowed replacement.
  out += text.substr(i);
  return out;
}

inline TextList split(std::string_view text, std::string_view separator) {
  if (text.empty()) {
    return {};
  }
  if (separator.empty()) {
    return {Text(text)};
  }
  TextList items;
  std::size_t item_start = 0;
  std::size_t i = 0;
  while (i < text.size() && text.size() - i >= separator.size() && !incomplete_at(text, i)) {
    if (matches(text, i, separator, false)) {
      items.emplace_back(text.substr(item_start, i - item_start));
      i += separator.size();
      item_start = i;
    } else {
      i += step(text, i);
    }
  }
  // A separator at the very end leaves item_start at the text's size, so no empty last item is
  // added.
  if (item_start < text.size()) {
    items.emplace_back(text.substr(item_start));
  }
  return items;
}

inline bool blank_at(std::string_view text, std::size_t i) {
  return at(text, i) == 0x20 ||
         (at(text, i) == 0xA1 && i + 1 < text.size() && at(text, i + 1) == 0xA1);
}

inline Text trim(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && blank_at(text, i)) {
    i += step(text, i);
  }
  const std::size_t begin = i;
  std::size_t end = text.size();
  // Start of the blank run that reaches up to i, or npos after a non-blank. For "a b " it is 1,
  // then cleared at "b", then 3, which becomes the end.
  std::size_t run = std::string_view::npos;
  for (; i < text.size(); i += step(text, i)) {
    if (incomplete_at(text, i)) {
      // Returns without looking at run, so blanks just before the incomplete byte stay.
      return Text(text.substr(begin, i - begin));
    }
    if (!blank_at(text, i)) {
      run = std::string_view::npos;
    } else if (run == std::string_view::npos) {
      run = i;
    }
  }
  if (run != std::string_view::npos) {
    end = run;
  }
  return Text(text.substr(begin, end - begin));
}

inline Text remove_blanks(std::string_view text) {
  Text out;
  for (std::size_t i = 0; i < text.size() && !incomplete_at(text, i); i += step(text, i)) {
    if (!blank_at(text, i)) {
      out += text.substr(i, step(text, i));
    }
  }
  return out;
}

// The byte cuts, clamped as the rules say.
inline Text left(std::string_view text, int count) {
  return count <= 0 ? Text() : Text(text.substr(0, static_cast<std::size_t>(count)));
}
inline Text right(std::string_view text, int count) {
  if (count <= 0) return {};
  const std::size_t n =
      static_cast<std::size_t>(count) < text.size() ? static_cast<std::size_t>(count) : text.size();
  return Text(text.substr(text.size() - n));
}
inline Text mid(std::string_view text, int start_position, int count) {
  if (start_position < 1 || static_cast<std::size_t>(start_position) > text.size() || count <= 0) {
    return {};
  }
  // The length may run past the end because substr shortens it: position 6 and count 5 in "abcdef"
  // give "f".
  return Text(
      text.substr(static_cast<std::size_t>(start_position) - 1, static_cast<std::size_t>(count)));
}

// Text between markers over the walks above, "#引号" (GBK) standing for '"'.
inline Text between(std::string_view text, std::string_view start_marker,
                    std::string_view end_marker, int start_position, bool ignore_case) {
  constexpr std::string_view quote_placeholder = "#\xD2\xFD\xBA\xC5";
  const Text s = replace(start_marker, quote_placeholder, "\"", 1, -1, true);
  const Text e = replace(end_marker, quote_placeholder, "\"", 1, -1, true);
  int a = find(text, s, start_position, ignore_case);
  if (a == -1) return {};
  // Moves from the start marker to the byte after it. In "k=1;" a goes from 1 to 3 and b is 4, so
  // one byte is cut. An empty end marker makes b 1, and the negative count gives empty text.
  a += static_cast<int>(s.size());
  const int b = find(text, e, a, ignore_case);
  if (b == -1) return {};
  return mid(text, a, b - a);
}

}  // namespace fuelcard::walk
