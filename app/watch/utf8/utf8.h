// The watcher's one door for text that people see: decoding UTF-8, replacing
// what is not UTF-8 or could change a terminal's or a renderer's state, and
// shortening to a width. The terminal, the notifications, the push messages,
// the live page and the chart all pass the shop's text through here.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fuelcard::watch::utf8 {

inline constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// One decoded step of `text` from `pos`: the code point and the bytes it took.
// A malformed, overlong, surrogate or cut sequence is one invalid byte.
struct Step {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};
Step decode(std::string_view text, std::size_t pos);

// True for what must never reach a person's screen as it is: C0 controls
// (tab and line feed included), DEL, C1 controls, the line and paragraph
// separators (U+2028, U+2029), the bidirectional marks, embeddings, overrides
// and isolates (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), and
// the byte order mark (U+FEFF).
bool is_unsafe(char32_t code);

// The text as well-formed UTF-8: every invalid byte becomes U+FFFD.
// valid("a\xFF") == "a\uFFFD"
std::string valid(std::string_view bytes);

// valid(), and every unsafe code point becomes U+FFFD as well.
// safe("37\x1B[2J") == "37\uFFFD[2J"; safe("\u202Eabc") == "\uFFFDabc"
std::string safe(std::string_view bytes);

// Columns a terminal gives well-formed UTF-8: East Asian wide and fullwidth
// characters take two, combining marks none, everything else one.
// columns("油卡 37") == 7
std::size_t columns(std::string_view utf8);

// The longest start of well-formed UTF-8 that fits `max_columns`, with "…"
// (one column, counted) in place of what was cut; the text itself when it fits.
// shorten("abcdef", 4) == "abc…"
std::string shorten_to_columns(std::string_view utf8, std::size_t max_columns);

// At most `max_characters` code points, the last of them "…" when cut.
// shorten_to_characters("abcdef", 4) == "abc…"
std::string shorten_to_characters(std::string_view utf8, std::size_t max_characters);

}  // namespace fuelcard::watch::utf8
