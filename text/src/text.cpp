// The byte-exact text operations.
//
// The character-stepping searches find candidate matches with fast byte
// scans and then check that a candidate starts a character by looking back
// only over the lead bytes just before it. Every operation is linear in its
// input.
//
// Threading: no shared data.
#include "text/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace fuelcard {

namespace {

constexpr std::size_t npos = std::string_view::npos;

unsigned char byte_at(std::string_view text, std::size_t offset) {
  return static_cast<unsigned char>(text[offset]);
}

bool is_lead(unsigned char byte) { return byte >= 0x80; }

unsigned char fold(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte | 0x20) : byte;
}

bool is_letter(unsigned char byte) { return fold(byte) >= 'a' && fold(byte) <= 'z'; }

bool equal_folded(const char* at, std::string_view sub) {
  for (std::size_t i = 0; i < sub.size(); ++i) {
    if (fold(static_cast<unsigned char>(at[i])) != fold(static_cast<unsigned char>(sub[i]))) {
      return false;
    }
  }
  return true;
}

// Whether offset at starts a character of a walk that has a character start
// at known (known <= at). The byte after any byte below 0x80 starts a
// character, whether that byte was a one-byte character or a second byte, so
// only the run of lead bytes just before at decides: pairs from its start.
// The scan never goes below known, so checks at rising offsets with known
// moved up each time stay linear together.
bool starts_character(std::string_view text, std::size_t known, std::size_t at) {
  std::size_t run_start = at;
  while (run_start > known && is_lead(byte_at(text, run_start - 1))) {
    --run_start;
  }
  return (at - run_start) % 2 == 0;
}

// Finds the byte positions where sub matches, exactly or ignoring ASCII case,
// without regard to character starts. Positions asked for never go back, so
// the cached first-byte positions keep the scan linear.
class ByteMatcher {
 public:
  ByteMatcher(std::string_view text, std::string_view sub, bool ignore_case)
      : text_(text), sub_(sub) {
    fold_ = ignore_case && std::any_of(sub.begin(), sub.end(), [](char c) {
              return is_letter(static_cast<unsigned char>(c));
            });
    if (fold_) {
      const unsigned char first = byte_at(sub, 0);
      lower_.byte = fold(first);
      upper_.byte = is_letter(first) ? static_cast<unsigned char>(lower_.byte & ~0x20) : first;
    }
  }

  // First position at or after from where the whole of sub matches, or npos.
  std::size_t next(std::size_t from) {
    if (!fold_) {
      return text_.find(sub_, from);
    }
    if (sub_.size() > text_.size()) {
      return npos;
    }
    const std::size_t last = text_.size() - sub_.size();
    while (from <= last) {
      const std::size_t at =
          std::min(lower_.find(text_, from, last), upper_.find(text_, from, last));
      if (at == npos) {
        return npos;
      }
      if (equal_folded(text_.data() + at, sub_)) {
        return at;
      }
      from = at + 1;
    }
    return npos;
  }

 private:
  // The next position of one byte value, kept until the search passes it.
  struct FirstByte {
    unsigned char byte = 0;
    bool known = false;
    std::size_t at = npos;

    std::size_t find(std::string_view text, std::size_t from, std::size_t last) {
      if (!known || (at != npos && at < from)) {
        const void* hit = std::memchr(text.data() + from, byte, last - from + 1);
        at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : npos;
        known = true;
      }
      return at;
    }
  };

  std::string_view text_;
  std::string_view sub_;
  bool fold_ = false;
  FirstByte lower_;
  FirstByte upper_;
};

// The next match that begins a character of the walk, searched from the
// character start known, which moves past every second byte skipped; npos
// when there is none or the match is an incomplete last character, where the
// walk stops.
std::size_t next_character_match(std::string_view text, ByteMatcher& matcher, std::size_t& known) {
  for (;;) {
    const std::size_t at = matcher.next(known);
    if (at == npos) {
      return npos;
    }
    if (starts_character(text, known, at)) {
      return is_lead(byte_at(text, at)) && at + 1 == text.size() ? npos : at;
    }
    known = at + 1;  // at is a second byte
  }
}

// Clamps a 1-based position below 1 to offset 0.
std::size_t offset_of(int position) {
  return position > 1 ? static_cast<std::size_t>(position) - 1 : 0;
}

bool is_blank_at(std::string_view text, std::size_t i) {
  const unsigned char byte = byte_at(text, i);
  return byte == 0x20 || (byte == 0xA1 && i + 1 < text.size() && byte_at(text, i + 1) == 0xA1);
}

}  // namespace

// --- Cutting by bytes ------------------------------------------------------

int text_length(std::string_view text) { return static_cast<int>(text.size()); }

Text left_text(std::string_view text, int count) {
  if (count <= 0) {
    return {};
  }
  return Text(text.substr(0, static_cast<std::size_t>(count)));
}

Text right_text(std::string_view text, int count) {
  if (count <= 0) {
    return {};
  }
  const std::size_t n = std::min(static_cast<std::size_t>(count), text.size());
  return Text(text.substr(text.size() - n));
}

Text mid_text(std::string_view text, int start_position, int count) {
  if (start_position < 1 || static_cast<std::size_t>(start_position) > text.size() || count <= 0) {
    return {};
  }
  return Text(
      text.substr(static_cast<std::size_t>(start_position) - 1, static_cast<std::size_t>(count)));
}

// --- Character-stepping walks ----------------------------------------------

int find_text(std::string_view text, std::string_view subtext, int start_position,
              bool ignore_case) {
  const std::size_t start = offset_of(start_position);
  if (start >= text.size()) {
    return -1;
  }
  if (subtext.empty()) {
    return 1;
  }
  ByteMatcher matcher(text, subtext, ignore_case);
  std::size_t known = start;
  const std::size_t at = next_character_match(text, matcher, known);
  return at == npos ? -1 : static_cast<int>(at + 1);
}

Text replace_text(std::string_view text, std::string_view subtext, std::string_view replacement,
                  int start_position, int count, bool match_case) {
  const std::size_t start = offset_of(start_position);
  if (text.empty() || subtext.empty() || start >= text.size() || count == 0) {
    return Text(text);
  }
  Text out;
  out.reserve(text.size());
  out.append(text.substr(0, start));

  ByteMatcher matcher(text, subtext, !match_case);
  std::size_t known = start;      // a character start of the walk
  std::size_t copied_to = start;  // bytes before this are in out
  int made = 0;
  while (count < 0 || made < count) {
    const std::size_t at = next_character_match(text, matcher, known);
    if (at == npos) {
      break;
    }
    out.append(text.substr(copied_to, at - copied_to));
    out.append(replacement);
    ++made;
    copied_to = at + subtext.size();
    known = copied_to;
  }

  std::size_t end = text.size();
  // A walk not stopped by count goes on while as many bytes remain as the
  // subtext has; with a one-byte subtext it reaches a lead byte at the end,
  // which is dropped.
  if (made != count && subtext.size() == 1 && is_lead(byte_at(text, end - 1)) && known < end &&
      starts_character(text, known, end - 1)) {
    --end;
  }
  out.append(text.substr(copied_to, end - copied_to));
  return out;
}

TextList split_text(std::string_view text, std::string_view separator) {
  TextList items;
  if (text.empty()) {
    return items;
  }
  if (separator.empty()) {
    items.emplace_back(text);
    return items;
  }
  ByteMatcher matcher(text, separator, false);
  std::size_t known = 0;  // a character start of the walk
  std::size_t item_start = 0;
  for (;;) {
    const std::size_t at = next_character_match(text, matcher, known);
    if (at == npos) {
      break;  // an incomplete last character stays in the last piece
    }
    items.emplace_back(text.substr(item_start, at - item_start));
    item_start = at + separator.size();
    known = item_start;
  }
  if (item_start < text.size()) {
    items.emplace_back(text.substr(item_start));
  }
  return items;
}

Text trim_spaces(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t begin = 0;
  while (begin < n && is_blank_at(text, begin)) {
    begin += byte_at(text, begin) == 0x20 ? 1 : 2;
  }
  // The end is found from the back: a byte below 0x80 always ends a
  // character, so only the run of bytes at or above 0x80 at the very end
  // needs pairing. An odd run ends in an incomplete character, which is cut
  // off with nothing else (the blanks before it stay).
  std::size_t lead_run = 0;
  while (lead_run < n - begin && is_lead(byte_at(text, n - 1 - lead_run))) {
    ++lead_run;
  }
  if (lead_run % 2 == 1) {
    return Text(text.substr(begin, n - 1 - begin));
  }
  std::size_t end = n;  // always a character end
  while (end > begin) {
    const unsigned char last = byte_at(text, end - 1);
    if (is_lead(last)) {
      // The second byte of a pair.
      if (last != 0xA1 || byte_at(text, end - 2) != 0xA1) {
        break;
      }
      end -= 2;
      continue;
    }
    if (last != 0x20) {
      break;
    }
    // 0x20 is a space unless it is the second byte of a pair: an odd run of
    // bytes at or above 0x80 just before it ends in its lead byte.
    std::size_t run = 0;
    while (end - 1 - run > begin && is_lead(byte_at(text, end - 2 - run))) {
      ++run;
    }
    if (run % 2 == 1) {
      break;
    }
    --end;
  }
  return Text(text.substr(begin, end - begin));
}

namespace {

// The bytes of in[from, to) (to < the text's length, so each has a byte after
// it) that remove_spaces keeps, written from out[kept] on, without branches:
// every byte is written and the write position moves on only for one that is
// kept. at_start (in[from] begins a character) and drop_next (in[from] is the
// second half of a full-width space) carry over from one call to the next.
// Returns the new kept count.
std::size_t keep_non_blanks(const unsigned char* in, std::size_t from, std::size_t to, char* out,
                            std::size_t kept, unsigned& at_start, unsigned& drop_next) {
  unsigned start = at_start;
  unsigned second = drop_next;
  for (std::size_t i = from; i < to; ++i) {
    const unsigned byte = in[i];
    const unsigned lead = start & (byte >> 7);
    const unsigned full_width = lead & unsigned{byte == 0xA1} & unsigned{in[i + 1] == 0xA1};
    const unsigned drop = (start & unsigned{byte == 0x20}) | full_width | second;
    out[kept] = static_cast<char>(byte);
    kept += drop ^ 1U;
    second = full_width;
    start = lead ^ 1U;
  }
  at_start = start;
  drop_next = second;
  return kept;
}

// Eight bytes at a time, read as one little-endian word: bit i of a byte
// mask stands for the byte at offset i.
constexpr std::uint64_t byte_ones = 0x0101010101010101U;
constexpr std::uint64_t byte_tops = 0x8080808080808080U;
constexpr std::size_t word_size = sizeof(std::uint64_t);

// The mask of the bytes whose top bit is set in word.
unsigned top_bit_mask(std::uint64_t word) {
  // The eight top bits, shifted to the bottom of each byte, gathered into the
  // top byte by one multiplication (no two partial products meet).
  return static_cast<unsigned>((((word & byte_tops) >> 7) * 0x0102040810204080U) >> 56);
}

// The mask of the bytes of word equal to value.
unsigned equal_byte_mask(std::uint64_t word, unsigned char value) {
  const std::uint64_t diff = word ^ (value * byte_ones);
  const std::uint64_t low7 = ~byte_tops;
  const std::uint64_t nonzero = ((diff & low7) + low7) | diff;
  return top_bit_mask(~nonzero);
}

// Indexed by (whether a word's first byte begins a character) << 8 | its
// lead-byte mask: the mask of its bytes that begin a character, and in bit 8
// whether the byte after the word does.
constexpr std::array<std::uint16_t, 512> character_starts = [] {
  std::array<std::uint16_t, 512> table{};
  for (unsigned entry = 0; entry < table.size(); ++entry) {
    unsigned at_start = entry >> 8;
    unsigned starts = 0;
    for (unsigned i = 0; i < 8; ++i) {
      starts |= at_start << i;
      at_start = (at_start & (entry >> i)) ^ 1U;
    }
    table[entry] = static_cast<std::uint16_t>(starts | at_start << 8);
  }
  return table;
}();

// For each pattern of dropped bytes in four (bit i: the byte at offset i):
// the mask of the kept bytes that move down by 0, 1, 2 and 3 places, and how
// many bytes are kept.
struct HalfWordCompaction {
  std::array<std::uint32_t, 4> moves_by{};
  unsigned kept = 0;
};
constexpr std::array<HalfWordCompaction, 16> half_word_compactions = [] {
  std::array<HalfWordCompaction, 16> table{};
  for (unsigned dropped = 0; dropped < table.size(); ++dropped) {
    for (unsigned i = 0; i < 4; ++i) {
      if ((dropped >> i & 1U) == 0) {
        table[dropped].moves_by[i - table[dropped].kept] |= 0xFFU << (8 * i);
        ++table[dropped].kept;
      }
    }
  }
  return table;
}();

// Writes the bytes of half (four bytes, little-endian) not marked in dropped
// at out[kept], as one four-byte store, and returns the new kept count. Four
// bytes from out[kept] on must be writable; those past the kept ones are
// overwritten later or cut off.
std::size_t keep_half_word(std::uint32_t half, unsigned dropped, char* out, std::size_t kept) {
  const HalfWordCompaction& compaction = half_word_compactions[dropped];
  const std::uint32_t packed =
      (half & compaction.moves_by[0]) | (half & compaction.moves_by[1]) >> 8 |
      (half & compaction.moves_by[2]) >> 16 | (half & compaction.moves_by[3]) >> 24;
  std::memcpy(out + kept, &packed, sizeof packed);
  return kept + compaction.kept;
}

}  // namespace

Text remove_spaces(std::string_view text) {
  const std::size_t n = text.size();
  Text out(n, '\0');
  const auto* const in = reinterpret_cast<const unsigned char*>(text.data());
  char* const kept_bytes = out.data();
  std::size_t kept = 0;
  std::size_t i = 0;
  unsigned at_start = 1;   // in[i] begins a character
  unsigned drop_next = 0;  // in[i] is the second half of a full-width space
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words while a byte follows them (it may complete a full-width
    // space); most words hold no blank and are copied as they are.
    while (i + word_size < n) {
      std::uint64_t word;
      std::memcpy(&word, in + i, word_size);
      const std::uint64_t space_diff = word ^ (0x20 * byte_ones);
      if (((word | ((space_diff - byte_ones) & ~space_diff)) & byte_tops) == 0 && drop_next == 0) {
        // Eight one-byte characters, none a space (the usual case in ASCII).
        std::memcpy(kept_bytes + kept, in + i, word_size);
        kept += word_size;
        at_start = 1;
        i += word_size;
        continue;
      }
      const unsigned starts = character_starts[at_start << 8 | top_bit_mask(word)];
      const unsigned spaces = equal_byte_mask(word, 0x20);
      const unsigned a1 = equal_byte_mask(word, 0xA1);
      // The rest is done without branches, which blanks at random places
      // would make guess wrong.
      const unsigned a1_after = a1 >> 1 | unsigned{in[i + word_size] == 0xA1} << 7;
      const unsigned full_width = starts & a1 & a1_after;
      const unsigned drop = (starts & spaces) | full_width | full_width << 1 | drop_next;
      drop_next = full_width >> 7;
      kept = keep_half_word(static_cast<std::uint32_t>(word), drop & 0xFU, kept_bytes, kept);
      kept = keep_half_word(static_cast<std::uint32_t>(word >> 32), (drop >> 4) & 0xFU, kept_bytes,
                            kept);
      at_start = starts >> 8;
      i += word_size;
    }
  }
  if (i + 1 < n) {
    kept = keep_non_blanks(in, i, n - 1, kept_bytes, kept, at_start, drop_next);
    i = n - 1;
  }
  if (i < n) {
    // The last byte: a second byte, or a character of its own (an incomplete
    // one when it is a lead byte, which is not kept).
    const unsigned char byte = in[i];
    const bool keep = at_start != 0 ? byte != 0x20 && !is_lead(byte) : drop_next == 0;
    if (keep) kept_bytes[kept++] = static_cast<char>(byte);
  }
  out.resize(kept);
  return out;
}

Text join_texts(std::initializer_list<std::string_view> texts) {
  std::size_t total = 0;
  for (std::string_view t : texts) {
    total += t.size();
  }
  Text out;
  out.reserve(total);
  for (std::string_view t : texts) {
    out.append(t);
  }
  return out;
}

int compare_text(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) {
    return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) {
    return 0;
  }
  return a.size() < b.size() ? -1 : 1;
}

Text to_text(std::int32_t value) {
  char digits[12];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return Text(digits, result.ptr);
}

Text to_text(const Bytes& bytes) { return Text(text_view_of(bytes)); }

std::string_view text_view_of(const Bytes& bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return {reinterpret_cast<const char*>(bytes.data()),
          static_cast<std::size_t>(end - bytes.begin())};
}

// --- Text between markers --------------------------------------------------

Text text_between(std::string_view text, std::string_view start_marker, std::string_view end_marker,
                  int start_position, bool ignore_case) {
  // "#引号" in the code page: a marker writes a double quote this way.
  constexpr std::string_view quote_placeholder = "#\xD2\xFD\xBA\xC5";
  const Text start = replace_text(start_marker, quote_placeholder, "\"", 1, -1, true);
  const Text end = replace_text(end_marker, quote_placeholder, "\"", 1, -1, true);

  int after_start = find_text(text, start, start_position, ignore_case);
  if (after_start == -1) {
    return {};
  }
  after_start += text_length(start);
  const int end_at = find_text(text, end, after_start, ignore_case);
  if (end_at == -1) {
    return {};
  }
  return mid_text(text, after_start, end_at - after_start);
}

}  // namespace fuelcard
