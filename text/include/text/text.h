// Byte-exact text operations over the ANSI double-byte code page (GBK).
//
// A Text is a byte string; a byte of 0x80 or above begins a two-byte
// character whatever the byte after it is. Positions are 1-based byte
// positions; out-of-range positions and counts are clamped, never rejected.
// Blanks are exactly the space 0x20 and the full-width space A1 A1. Case
// folding touches the ASCII letters only, on every byte (second bytes too).
//
// The lists, the random numbers, the clock and the process edge have headers
// of their own (text/list.h, text/random.h, text/clock.h, text/process.h).
//
// Threading: every operation may run on any thread at once; none keeps state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fuelcard {

// Bytes in the code page, without 0x00. An absent text is the empty text.
using Text = std::string;
// A length and that many bytes of any value, 0x00 included (bodies on the wire).
using Bytes = std::vector<std::uint8_t>;
// Ordered texts, numbered from 1 by list_item.
using TextList = std::vector<Text>;

// --- Cutting by bytes (may cut a two-byte character in half) ---------------

// The number of bytes. text_length("\xB2\xE9" "a") gives 3.
int text_length(std::string_view text);
// First min(count, length) bytes; empty for count <= 0.
// left_text("\xB2\xE9" "a", 1) gives "\xB2".
Text left_text(std::string_view text, int count);
// Last min(count, length) bytes; empty for count <= 0. right_text("abc", 5) gives "abc".
Text right_text(std::string_view text, int count);
// Bytes start_position .. start_position + count - 1, cut at the end; empty
// when start_position < 1, start_position > length or count <= 0.
// mid_text("abcde", 4, 9) gives "de".
Text mid_text(std::string_view text, int start_position, int count);

// --- Character-stepping walks ----------------------------------------------

// Position of the first match at or after start_position (below 2 and omitted
// all mean the first byte), or -1; -1 too when start_position is past the end.
// The walk begins exactly at start_position and matches only where a
// character begins; nothing is found at or after an incomplete last
// character. An empty subtext gives 1 (not start_position). ignore_case false
// compares bytes exactly. find_text("\x81\x41\x41", "A") gives 3 (the first
// "A" is a second byte); find_text("abcabc", "c", 4) gives 6.
int find_text(std::string_view text, std::string_view subtext, int start_position = 0,
              bool ignore_case = false);

// Replaces occurrences that begin a character, left to right, never
// overlapping, from start_position (below 1 means 1); count < 0 means all.
// When a one-byte subtext lets the walk reach an incomplete last character,
// that byte is dropped. match_case false ignores letter case
// (the opposite sense of find_text's flag). Unchanged when text or subtext is
// empty, start_position > length or count == 0.
// replace_text("aAa", "a", "x") gives "xxx"; replace_text("aAa", "a", "x", 2, 1, true)
// gives "aAx".
Text replace_text(std::string_view text, std::string_view subtext,
                  std::string_view replacement = {}, int start_position = 1, int count = -1,
                  bool match_case = false);

// Splits at every exact separator found where a character begins. Empty text:
// no items. Empty separator: one item. A separator at the start or two in a
// row give empty items; one at the end gives no empty last item. An
// incomplete last character stays in the last item.
// split_text(",a,,b,", ",") gives {"", "a", "", "b"}.
TextList split_text(std::string_view text, std::string_view separator);

// Drops leading and trailing blanks. An incomplete last character is dropped
// too, but the blanks before it stay. trim_spaces("\xA1\xA1" "ab ") gives "ab";
// trim_spaces("ab \x81") gives "ab ".
Text trim_spaces(std::string_view text);
// Drops every blank; an incomplete last character is dropped.
// remove_spaces("a b\xA1\xA1" "c\x81") gives "abc".
Text remove_spaces(std::string_view text);

// The texts one after another. join_texts({"a", "", "bc"}) gives "abc".
Text join_texts(std::initializer_list<std::string_view> texts);

// -1, 0 or 1 by unsigned bytes; a prefix is smaller than the longer text.
// compare_text("ab", "abc") gives -1; compare_text("\x81", "a") gives 1.
int compare_text(std::string_view a, std::string_view b);

// Plain decimal digits, '-' for negatives. to_text(-12) gives "-12".
Text to_text(std::int32_t value);
// The bytes up to the first 0x00, unchanged. to_text(Bytes{'a', 0, 'b'}) gives "a".
Text to_text(const Bytes& bytes);
// The same bytes as to_text, seen in place instead of copied; valid while
// bytes is unchanged. text_view_of(Bytes{'a', 0, 'b'}) gives "a".
std::string_view text_view_of(const Bytes& bytes);

// --- Text between markers --------------------------------------------------

// The bytes after the first start_marker (searched from start_position) up to
// the next end_marker after it; empty when either is missing. "#引号" in a
// marker stands for a double quote.
// text_between("{\"invent\":37,}", "invent\":", ",") gives "37".
Text text_between(std::string_view text, std::string_view start_marker, std::string_view end_marker,
                  int start_position = 0, bool ignore_case = false);

}  // namespace fuelcard
