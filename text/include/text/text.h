// Byte-exact text operations over the ANSI double-byte code page (GBK).
//
// A Text is a byte string; a byte of 0x80 or above begins a two-byte
// character whatever the byte after it is. Positions are 1-based byte
// positions; out-of-range positions and counts are clamped, never rejected.
// Blanks are exactly the space 0x20 and the full-width space A1 A1. Case
// folding touches the ASCII letters only, on every byte (second bytes too).
//
// Threading: every operation may run on any thread at once. The random
// generator keeps one state per thread; the seed counter is process-wide and
// updated atomically.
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

int text_length(std::string_view text);
// First min(count, length) bytes; empty for count <= 0.
Text left_text(std::string_view text, int count);
// Last min(count, length) bytes; empty for count <= 0.
Text right_text(std::string_view text, int count);
// Bytes start_position .. start_position + count - 1, cut at the end; empty
// when start_position < 1, start_position > length or count <= 0.
Text mid_text(std::string_view text, int start_position, int count);

// --- Character-stepping walks ----------------------------------------------

// Position of the first match at or after start_position (below 2 and omitted
// all mean the first byte), or -1; -1 too when start_position is past the end.
// The walk begins exactly at start_position and matches only where a
// character begins; nothing is found at or after an incomplete last
// character. An empty subtext gives 1 (not start_position). ignore_case false
// compares bytes exactly.
int find_text(std::string_view text, std::string_view subtext, int start_position = 0,
              bool ignore_case = false);

// Replaces occurrences that begin a character, left to right, never
// overlapping, from start_position (below 1 means 1); count < 0 means all.
// When a one-byte subtext lets the walk reach an incomplete last character,
// that byte is dropped. match_case false ignores letter case
// (the opposite sense of find_text's flag). Unchanged when text or subtext is
// empty, start_position > length or count == 0.
Text replace_text(std::string_view text, std::string_view subtext,
                  std::string_view replacement = {}, int start_position = 1, int count = -1,
                  bool match_case = false);

// Splits at every exact separator found where a character begins. Empty text:
// no items. Empty separator: one item. A separator at the start or two in a
// row give empty items; one at the end gives no empty last item. An
// incomplete last character stays in the last item.
TextList split_text(std::string_view text, std::string_view separator);

// Drops leading and trailing blanks; an incomplete last character is dropped.
Text trim_spaces(std::string_view text);
// Drops every blank; an incomplete last character is dropped.
Text remove_spaces(std::string_view text);

Text join_texts(std::initializer_list<std::string_view> texts);

// -1, 0 or 1 by unsigned bytes; a prefix is smaller than the longer text.
int compare_text(std::string_view a, std::string_view b);

// Plain decimal digits, '-' for negatives.
Text to_text(std::int32_t value);
// The bytes up to the first 0x00, unchanged.
Text to_text(const Bytes& bytes);

// --- Random numbers --------------------------------------------------------

// Seeds the calling thread's generator with uptime_ms() plus the process-wide
// counter, which each call moves on by (seed & 0xFF) + 100 in one atomic step,
// so calls in the same millisecond, on any threads, get different seeds.
void seed_random();
// low + r % (high - low + 1) with r in 0..32767 from the thread's generator;
// negative bounds count as 0, swapped bounds are put in order, equal bounds
// give low without advancing the generator.
std::int32_t random_int(std::int32_t low, std::int32_t high);
// Milliseconds since the system started, modulo 2^32.
std::uint32_t uptime_ms();

// --- Lists -----------------------------------------------------------------

TextList new_list();
void list_add(TextList& list, std::string_view text);
// The item at index 1 .. list_size(list); any other index gives an empty text.
const Text& list_item(const TextList& list, int index);
int list_size(const TextList& list);

// --- Text between markers --------------------------------------------------

// The bytes after the first start_marker (searched from start_position) up to
// the next end_marker after it; empty when either is missing. "#引号" in a
// marker stands for a double quote.
Text text_between(std::string_view text, std::string_view start_marker, std::string_view end_marker,
                  int start_position = 0, bool ignore_case = false);

// --- Process edge ----------------------------------------------------------

// Makes a failed allocation end the process with exit code -1 instead of
// throwing. Called once at start-up by the program.
void exit_on_out_of_memory();

}  // namespace fuelcard
