// The character-stepping operations against a plain step-by-step walk that
// follows their rules literally, on many generated texts. The library finds
// candidates with byte scans and checks character starts afterwards; this
// catches any case where the two ways part.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/text.h"
#include "text_walk.h"

namespace fuelcard {
namespace {

using std::size_t;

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
    ASSERT_EQ(find_text(text, sub, start, ignore_case), walk::find(text, sub, start, ignore_case))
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
              walk::replace(text, sub, replacement, start, count, match_case))
        << testing::PrintToString(text) << " / " << testing::PrintToString(sub) << " from " << start
        << " count " << count << (match_case ? " matching case" : "");
  }
}

TEST(CharacterWalk, SplitMatchesStepByStepWalk) {
  Generator gen;
  for (int round = 0; round < rounds; ++round) {
    const Text text = gen.text(40);
    const Text separator = gen.text(2);
    ASSERT_EQ(split_text(text, separator), walk::split(text, separator))
        << testing::PrintToString(text) << " / " << testing::PrintToString(separator);
  }
}

TEST(CharacterWalk, BlanksMatchStepByStepWalk) {
  Generator gen;
  for (int round = 0; round < rounds; ++round) {
    const Text text = gen.text(40);
    ASSERT_EQ(trim_spaces(text), walk::trim(text)) << testing::PrintToString(text);
    ASSERT_EQ(remove_spaces(text), walk::remove_blanks(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace fuelcard
