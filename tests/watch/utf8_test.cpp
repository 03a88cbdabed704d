// The watcher's UTF-8 module: what reaches a person and how it is shortened.
#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace fuelcard::watch::utf8 {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

struct SafeCase {
  const char* name;
  std::string in;
  std::string valid_out;
  std::string safe_out;
};

class Safe : public ::testing::TestWithParam<SafeCase> {};

TEST_P(Safe, ReplacesWhatMustNotShow) {
  EXPECT_EQ(valid(GetParam().in), GetParam().valid_out);
  EXPECT_EQ(safe(GetParam().in), GetParam().safe_out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Safe,
    ::testing::Values(
        SafeCase{"plain", "油卡 37", "油卡 37", "油卡 37"},
        SafeCase{"escape_and_bell", "3\x1B[2J\a", "3\x1B[2J\a", "3" + fffd + "[2J" + fffd},
        SafeCase{"cr_lf_tab", "a\r\nb\tc", "a\r\nb\tc", "a" + fffd + fffd + "b" + fffd + "c"},
        SafeCase{"bidi_override", "\u202Eabc", "\u202Eabc", fffd + "abc"},
        SafeCase{"isolates_and_marks", "\u2066x\u2069\u200F", "\u2066x\u2069\u200F",
                 fffd + "x" + fffd + fffd},
        SafeCase{"line_separators", "a\u2028b\u2029", "a\u2028b\u2029", "a" + fffd + "b" + fffd},
        SafeCase{"c1_control", "\xC2\x9B" "31m", "\xC2\x9B" "31m", fffd + "31m"},
        SafeCase{"bad_bytes", "a\xFF\xC0\xAF", "a" + fffd + fffd + fffd, "a" + fffd + fffd + fffd},
        SafeCase{"surrogate", "\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
        SafeCase{"cut_sequence", "\xE6\xB2", fffd + fffd, fffd + fffd},
        SafeCase{"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Columns, WideCharactersTakeTwo) {
  EXPECT_EQ(columns("油卡 37"), 7u);
  EXPECT_EQ(columns("e\xCC\x81"), 1u);  // e + combining acute
  EXPECT_EQ(columns("\xFF"), 1u);
}

TEST(Shorten, NeverCutsACharacter) {
  EXPECT_EQ(shorten_to_columns("abcdef", 4), "abc…");
  EXPECT_EQ(shorten_to_columns("abcd", 4), "abcd");
  EXPECT_EQ(shorten_to_columns("油卡油卡", 4), "油…");
  EXPECT_EQ(shorten_to_columns("abc", 0), "");
  EXPECT_EQ(shorten_to_characters("abcdef", 4), "abc…");
  EXPECT_EQ(shorten_to_characters("油卡油卡", 4), "油卡油卡");
  EXPECT_EQ(shorten_to_characters("油卡油卡油", 4), "油卡油…");
  EXPECT_EQ(shorten_to_characters("ab", 0), "");
}

}  // namespace
}  // namespace fuelcard::watch::utf8
