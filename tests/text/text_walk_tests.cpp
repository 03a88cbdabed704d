// The character-stepping operations against a plain step-by-step walk that
// follows their rules literally, on many generated texts. The library finds
// candidates with byte scans and checks character starts afterwards; this
// catches any case where the two ways part.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/text.h"

namespace fuelcard {
namespace {

using std::size_t;

unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

unsigned char folded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool matches(std::string_view text, size_t i, std::string_view sub, bool ignore_case) {
  for (size_t k = 0; k < sub.size(); ++k) {
    const unsigned char a = at(text, i + k);
    const unsigned char b = at(sub, k);
    if (ignore_case ? folded(a) != folded(b) : a != b) {
      return false;
    }
  }
  return true;
}

// Steps over one character; a lead byte at the end reports incomplete.
bool incomplete_at(std::string_view text, size_t i) {
  return at(text, i) >= 0x80 && i + 1 == text.size();
}
size_t step(std::string_view text, size_t i) { return at(text, i) >= 0x80 ? 2 : 1; }

int walk_find(std::string_view text, std::string_view sub, int start_position, bool ignore_case) {
  const size_t start = start_position > 1 ? static_cast<size_t>(start_position) - 1 : 0;
  if (start >= text.size()) {
    return -1;
  }
  if (sub.empty()) {
    return 1;
  }
  for (size_t i = start; i < text.size(); i += step(text, i)) {
    if (text.size() - i < sub.size() || incomplete_at(text, i)) {
      return -1;
    }
    if (matches(text, i, sub, ignore_case)) {
      return static_cast<int>(i + 1);
    }
  }
  return -1;
}

Text walk_replace(std::string_view text, std::string_view sub, std::string_view replacement,
                  int start_position, int count, bool match_case) {
  const size_t start = start_position > 1 ? static_cast<size_t>(start_position) - 1 : 0;
  if (text.empty() || sub.empty() || start >= text.size() || count == 0) {
    return Text(text);
  }
  Text out(text.substr(0, start));
  size_t i = start;
  int made = 0;
  while (i < text.size() && text.size() - i >= sub.size()) {
    if (incomplete_at(text, i)) {
      i = text.size();  // the byte is dropped
      break;
    }
    if (matches(text, i, sub, !match_case)) {
      out += replacement;
      i += sub.size();
      if (++made == count) {
        break;
      }
    } else {
      out += text.substr(i, step(text, i));
      i += step(text, i);
    }
  }
  out += text.substr(i);
  return out;
}

TextList walk_split(std::string_view text, std::string_view separator) {
  if (text.empty()) {
    return {};
  }
  if (separator.empty()) {
    return {Text(text)};
  }
  TextList items;
  size_t item_start = 0;
  size_t i = 0;
  while (i < text.size() && text.size() - i >= separator.size() && !incomplete_at(text, i)) {
    if (matches(text, i, separator, false)) {
      items.emplace_back(text.substr(item_start, i - item_start));
      i += separator.size();
      item_start = i;
    } else {
      i += step(text, i);
    }
  }
  if (item_start < text.size()) {
    items.emplace_back(text.substr(item_start));
  }
  return items;
}

bool blank_at(std::string_view text, size_t i) {
  return at(text, i) == 0x20 ||
         (at(text, i) == 0xA1 && i + 1 < text.size() && at(text, i + 1) == 0xA1);
}

Text walk_trim(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && blank_at(text, i)) {
    i += step(text, i);
  }
  const size_t begin = i;
  size_t end = text.size();
  size_t run = std::string_view::npos;
  for (; i < text.size(); i += step(text, i)) {
    if (incomplete_at(text, i)) {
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

Text walk_remove(std::string_view text) {
  Text out;
  for (size_t i = 0; i < text.size() && !incomplete_at(text, i); i += step(text, i)) {
    if (!blank_at(text, i)) {
      out += text.substr(i, step(text, i));
    }
  }
  return out;
}

// Texts mostly of ASCII with lead bytes, full-width spaces and letters of both
// cases, long enough for the word-at-a-time scans to matter.
class Generator {
 public:
  Text text(size_t max_length) {
    static constexpr const char* pieces[] = {"a",    "A",         "b",       "a",        " ",
                                             ",",    "\x81",      "\xA1",    "\xA1\xA1", "\xFF",
                                             "\x80", "aaaaaaaaa", "\xB0\x61"};
    std::uniform_int_distribution<size_t> length(0, max_length);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    Text out;
    const size_t target = length(engine_);
    while (out.size() < target) {
      out += pieces[piece(engine_)];
    }
    return out;
  }
  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }

 private:
  std::mt19937 engine_{20240611};
};

constexpr int rounds = 20000;

TEST(CharacterWalk, FindMatchesStepByStepWalk) {
  Generator gen;
  for (int round = 0; round < rounds; ++round) {
    const Text text = gen.text(40);
    const Text sub = gen.text(3);
    const int start = gen.number(-1, static_cast<int>(text.size()) + 1);
    const bool ignore_case = gen.number(0, 1) == 1;
    ASSERT_EQ(find_text(text, sub, start, ignore_case), walk_find(text, sub, start, ignore_case))
        << testing::PrintToString(text) << " / " << testing::PrintToString(sub) << " from " << start
        << (ignore_case ? " ignoring case" : "");
  }
}

TEST(CharacterWalk, ReplaceMatchesStepByStepWalk) {
  Generator gen;
  for (int round = 0; round < rounds; ++round) {
    const Text text = gen.text(40);
    const Text sub = gen.text(3);
    const Text replacement = gen.text(3);
    const int start = gen.number(-1, static_cast<int>(text.size()) + 1);
    const int count = gen.number(-1, 3);
    const bool match_case = gen.number(0, 1) == 1;
    ASSERT_EQ(replace_text(text, sub, replacement, start, count, match_case),
              walk_replace(text, sub, replacement, start, count, match_case))
        << testing::PrintToString(text) << " / " << testing::PrintToString(sub) << " from " << start
        << " count " << count << (match_case ? " matching case" : "");
  }
}

TEST(CharacterWalk, SplitMatchesStepByStepWalk) {
  Generator gen;
  for (int round = 0; round < rounds; ++round) {
    const Text text = gen.text(40);
    const Text separator = gen.text(2);
    ASSERT_EQ(split_text(text, separator), walk_split(text, separator))
        << testing::PrintToString(text) << " / " << testing::PrintToString(separator);
  }
}

TEST(CharacterWalk, BlanksMatchStepByStepWalk) {
  Generator gen;
  for (int round = 0; round < rounds; ++round) {
    const Text text = gen.text(40);
    ASSERT_EQ(trim_spaces(text), walk_trim(text)) << testing::PrintToString(text);
    ASSERT_EQ(remove_spaces(text), walk_remove(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace fuelcard
