// Case tables for the text operations: byte cuts, the character-stepping
// walks over two-byte characters, blanks, case folding, text between markers,
// lists, conversions and the per-thread random generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "text/clock.h"
#include "text/list.h"
#include "text/random.h"
#include "text/text.h"

namespace fuelcard {
namespace {

// Checks the text library mostly through tables: a row struct holds the inputs and the expected
// result, a parameterised test makes the call, and the instantiation below it lists the rows. Text
// literals spell two-byte characters as hex escapes, so the walk tables can show where stepping by
// character differs from searching by byte. The list, random and clock tests are written out
// singly because they depend on an order of calls. Generator state lives per thread, so tests that
// need a known sequence draw on a new thread instead of the one running the tests.
template <typename Row>
std::string row_name(const testing::TestParamInfo<Row>& info) {
  // The name becomes part of the googletest test name, so it may hold only letters, digits and
  // underscores and must be unique within its table.
  return info.param.name;
}

// A row prints as its name, which keeps the test list readable.
template <typename Row>
requires requires(const Row& row) { row.name; }
// The constraint limits this overload to types with a name member; other types keep googletest's
// own printing. Googletest finds it by argument-dependent lookup, so it has to stay in the
// namespace of the row types.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// --- Cutting by bytes ------------------------------------------------------

struct CutRow {
  const char* name;
  // Holds the result of a call made while the table is built, not in the test body, so a crash in
  // a cut shows up before any test of this table runs.
  Text actual;
  Text expected;
};

class CutTest : public testing::TestWithParam<CutRow> {};

TEST_P(CutTest, GivesTheBytes) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

// Counts are in bytes, so left_halves_character keeps a lone \x81. Positions start at 1, and
// mid_text gives nothing for position 0 instead of moving it to 1. The INT_MAX rows guard the end
// calculation: 2 + INT_MAX does not fit in an int, yet the result must be the rest of the text.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CutTest,
    testing::Values(CutRow{"left_zero", left_text("abc", 0), ""},
                    CutRow{"left_negative", left_text("abc", -1), ""},
                    CutRow{"left_past_end", left_text("abc", 5), "abc"},
                    CutRow{"left_halves_character", left_text("\x81\x41z", 1), "\x81"},
                    CutRow{"right_two", right_text("abc", 2), "bc"},
                    CutRow{"right_zero", right_text("abc", 0), ""},
                    CutRow{"right_huge", right_text("abc", INT_MAX), "abc"},
                    CutRow{"mid_start_zero", mid_text("abcdef", 0, 2), ""},
                    CutRow{"mid_cut_at_end", mid_text("abcdef", 6, 5), "f"},
                    CutRow{"mid_start_past_end", mid_text("abcdef", 7, 1), ""},
                    CutRow{"mid_count_zero", mid_text("abcdef", 2, 0), ""},
                    CutRow{"mid_huge_count", mid_text("abcdef", 2, INT_MAX), "bcdef"},
                    CutRow{"mid_middle", mid_text("abcdef", 2, 3), "bcd"},
                    CutRow{"join_skips_empty", join_texts({"a", "", "bc"}), "abc"},
                    CutRow{"join_seven", join_texts({"1", "2", "3", "4", "5", "6", "7"}),
                           "1234567"},
                    CutRow{"int_negative", to_text(-5), "-5"}, CutRow{"int_zero", to_text(0), "0"},
                    CutRow{"int_min", to_text(INT32_MIN), "-2147483648"},
                    CutRow{"int_max", to_text(INT32_MAX), "2147483647"},
                    CutRow{"bytes_stop_at_zero", to_text(Bytes{0x31, 0x32, 0x00, 0x33}), "12"},
                    CutRow{"bytes_empty", to_text(Bytes{}), ""},
                    CutRow{"bytes_unchanged", to_text(Bytes{0xFF, 0x80, 0x41}), "\xFF\x80\x41"}),
    row_name<CutRow>);

// The second text is two characters, one of one byte and one of two, and still has length 3.
TEST(TextLength, CountsBytes) {
  EXPECT_EQ(text_length(""), 0);
  EXPECT_EQ(text_length("a\xA1\xA1"), 3);
}

struct CompareRow {
  const char* name;
  Text a;
  Text b;
  // Compared for equality, so compare_text must return exactly -1, 0 or 1; another number with the
  // right sign fails.
  int expected;
};

class CompareTest : public testing::TestWithParam<CompareRow> {};

// Bytes must be compared as unsigned: \x81 is 129 and sorts after "a" at 97, while as a signed
// char it would be -127 and sort before it.
TEST_P(CompareTest, OrdersByUnsignedBytes) {
  EXPECT_EQ(compare_text(GetParam().a, GetParam().b), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bytes, CompareTest,
                         testing::Values(CompareRow{"both_empty", "", "", 0},
                                         CompareRow{"text_and_empty", "a", "", 1},
                                         CompareRow{"capital_before_small", "A", "a", -1},
                                         CompareRow{"high_byte_is_large", "\x81", "a", 1},
                                         CompareRow{"prefix_is_smaller", "ab", "abc", -1},
                                         CompareRow{"equal", "\xA1\xA1x", "\xA1\xA1x", 0}),
                         row_name<CompareRow>);

// A default-constructed Text must compare as equal to the empty literal.
TEST(CompareText, AbsentEqualsEmpty) { EXPECT_EQ(compare_text({}, ""), 0); }

// --- find_text -------------------------------------------------------------

struct FindRow {
  const char* name;
  Text text;
  Text subtext;
  // Counted in bytes from 1; the rows with 0 and -7 show that lower values search from the first
  // byte.
  int start_position;
  bool ignore_case;
  // A position counted from 1 in the whole text, not from start_position, or -1 when nothing is
  // found.
  int expected;
};

class FindTest : public testing::TestWithParam<FindRow> {};

TEST_P(FindTest, GivesPosition) {
  const FindRow& row = GetParam();
  EXPECT_EQ(find_text(row.text, row.subtext, row.start_position, row.ignore_case), row.expected);
}

// A byte of 0x80 or more takes the next byte with it, and the walk begins wherever start_position
// points. In \x81\x81\x81\x41 a walk from 1 sees two pairs and never tests \x41; from 2 it pairs
// the second and third bytes and finds \x41 at 4. The long runs of "a" put a false hit on a second
// byte far into the text, where a fast scan must still know the pairing. The "@[" row rejects
// folding by merely setting bit 0x20.
INSTANTIATE_TEST_SUITE_P(
    Walk, FindTest,
    testing::Values(
        FindRow{"first", "aXbX", "X", 0, false, 2}, FindRow{"start_one", "aXbX", "X", 1, false, 2},
        FindRow{"start_negative", "aXbX", "X", -7, false, 2},
        FindRow{"position_in_whole_text", "aXbX", "X", 3, false, 4},
        FindRow{"start_past_end", "aXbX", "X", 5, false, -1},
        FindRow{"exact_case", "Host: x\r\nreferer: y", "Referer:", 0, false, -1},
        FindRow{"ignoring_case", "Host: x\r\nreferer: y", "Referer:", 0, true, 10},
        FindRow{"second_byte_never_tested", "\x81\x41", "A", 0, false, -1},
        FindRow{"second_byte_never_tested_folded", "\x81\x41", "a", 0, true, -1},
        FindRow{"after_two_byte_character", "\x81\x41\x41", "A", 0, false, 3},
        FindRow{"second_byte_folds", "\x81\x61", "\x81\x41", 0, true, 1},
        FindRow{"second_byte_exact", "\x81\x61", "\x81\x41", 0, false, -1},
        FindRow{"fold_is_ascii_only", "\xC0\xE0", "\xE0\xE0", 0, true, -1},
        FindRow{"fold_not_for_at_sign", "@[", "`{", 0, true, -1},
        FindRow{"high_second_byte", "\xFF\x80\x80\x41", "\x80\x41", 0, false, 3},
        FindRow{"walk_starts_inside_character", "\x81\x41\x42", "A", 2, false, 2},
        FindRow{"pairs_from_start", "\x81\x81\x81\x41", "\x41", 0, false, -1},
        FindRow{"walk_from_inside_shifts_pairs", "\x81\x81\x81\x41", "\x41", 2, false, 4},
        FindRow{"empty_subtext_gives_one", "abc", "", 3, false, 1},
        FindRow{"empty_subtext_past_end", "abc", "", 4, false, -1},
        FindRow{"empty_text", "", "", 0, false, -1},
        FindRow{"subtext_longer", "ab", "abc", 0, false, -1},
        FindRow{"incomplete_last_character", "ab\x81", "\x81", 0, false, -1},
        FindRow{"match_ending_in_lead_byte", "ab\x81", "b\x81", 0, false, 2},
        FindRow{"misaligned_after_long_ascii_run", "aaaaaaaaaaaaaaaaaa\x81X--X", "X", 0, false, 23},
        FindRow{"folded_misaligned_then_found", "aaaaaaaaaaaaaaaa\xB0x-X", "X", 0, true, 20},
        FindRow{"full_width_space", "a\xA1\xA1\xA1\xA1", "\xA1\xA1", 0, false, 2},
        FindRow{"full_width_space_misaligned", "\xB0\xA1\xA1\x41", "\xA1\xA1", 0, false, -1}),
    row_name<FindRow>);

// The default here is an exact search, the opposite of replace_text, whose default ignores case.
TEST(FindText, OmittedArgumentsSearchExactlyFromTheStart) {
  EXPECT_EQ(find_text("aXbX", "X"), 2);
  EXPECT_EQ(find_text("ax", "X"), -1);
}

// --- replace_text ----------------------------------------------------------

struct ReplaceRow {
  const char* name;
  Text text;
  Text subtext;
  Text replacement;
  int start_position;
  // Largest number of replacements; 0 leaves the text unchanged and -1 sets no limit.
  int count;
  // Opposite sense to ignore_case in FindRow: false means case is ignored.
  bool match_case;
  Text expected;
};

class ReplaceTest : public testing::TestWithParam<ReplaceRow> {};

TEST_P(ReplaceTest, GivesText) {
  const ReplaceRow& row = GetParam();
  EXPECT_EQ(replace_text(row.text, row.subtext, row.replacement, row.start_position, row.count,
                         row.match_case),
            row.expected);
}

// The fate of a lone lead byte at the end depends on where the walk stops. For "ab\x81", a
// one-byte subtext takes the walk onto that byte and it is dropped. The two-byte "xy" no longer
// fits there, so the tail is copied whole, and reaching the count also copies the rest. After a
// match the walk moves on by the length of the subtext, so removing \x81 from \x81\x41 leaves \x41
// standing as a character of its own.
INSTANTIATE_TEST_SUITE_P(
    Walk, ReplaceTest,
    testing::Values(
        ReplaceRow{"left_to_right_no_overlap", "aaa", "aa", "b", 1, -1, false, "ba"},
        ReplaceRow{"case_ignored_by_default", "set-cookie: a\r\nSET-COOKIE: b", "Set-Cookie",
                   "Set-Cookie", 1, -1, false, "Set-Cookie: a\r\nSet-Cookie: b"},
        ReplaceRow{"match_case", "set-cookie Set-Cookie", "Set-Cookie", "X", 1, -1, true,
                   "set-cookie X"},
        ReplaceRow{"empty_subtext_unchanged", "ab\x81", "", "x", 1, -1, false, "ab\x81"},
        ReplaceRow{"count_zero_unchanged", "ab\x81", "a", "x", 1, 0, false, "ab\x81"},
        ReplaceRow{"start_past_end_unchanged", "abc", "c", "x", 4, -1, false, "abc"},
        ReplaceRow{"empty_text", "", "a", "x", 1, -1, false, ""},
        ReplaceRow{"removes_when_replacement_empty", "a-b-c", "-", "", 1, -1, false, "abc"},
        ReplaceRow{"from_start_position", "aXaXa", "a", "b", 3, -1, false, "aXbXb"},
        ReplaceRow{"start_below_one", "aXa", "a", "b", -5, -1, false, "bXb"},
        ReplaceRow{"count_limits", "aaaa", "a", "b", 1, 2, false, "bbaa"},
        ReplaceRow{"replacement_not_rescanned", "ab", "a", "aa", 1, -1, false, "aab"},
        ReplaceRow{"second_byte_never_matched", "\x81\x41\x41", "A", "b", 1, -1, true,
                   "\x81\x41\x62"},
        ReplaceRow{"second_byte_folds", "\x81\x61", "\x81\x41", "Z", 1, -1, false, "Z"},
        ReplaceRow{"lead_byte_subtext_frees_second_byte", "\x81\x41", "\x81", "", 1, -1, true, "A"},
        ReplaceRow{"incomplete_last_dropped_by_walk", "ab\x81", "x", "y", 1, -1, false, "ab"},
        ReplaceRow{"incomplete_last_kept_when_walk_ends_before", "ab\x81", "xy", "z", 1, -1, false,
                   "ab\x81"},
        ReplaceRow{"incomplete_last_kept_after_count", "ab\x81", "a", "c", 1, 1, false, "cb\x81"},
        ReplaceRow{"incomplete_last_not_replaced", "a\x81", "\x81", "z", 1, -1, true, "a"},
        ReplaceRow{"start_inside_character", "\x81\x41\x41", "A", "b", 2, -1, true,
                   "\x81\x62\x62"}),
    row_name<ReplaceRow>);

// With only two arguments the replacement is empty, so both "A" and "a" disappear.
TEST(ReplaceText, OmittedArgumentsRemoveEveryOccurrenceIgnoringCase) {
  EXPECT_EQ(replace_text("xAxa", "a"), "xx");
}

// --- split_text ------------------------------------------------------------

struct SplitRow {
  const char* name;
  Text text;
  Text separator;
  TextList expected;
};

class SplitTest : public testing::TestWithParam<SplitRow> {};

TEST_P(SplitTest, GivesItems) {
  EXPECT_EQ(split_text(GetParam().text, GetParam().separator), GetParam().expected);
}

// A piece is added for each separator found, even an empty one, but the remainder only if it has
// bytes: ",," gives two empty items, not three. An empty text gives an empty list, while an empty
// separator gives the whole text as one item. Unlike replace_text, splitting keeps an incomplete
// last byte.
INSTANTIATE_TEST_SUITE_P(
    Walk, SplitTest,
    testing::Values(
        SplitRow{"empty_items_between_none_at_end", "a\r\n\r\nb\r\n", "\r\n", {"a", "", "b"}},
        SplitRow{"separator_first", "\r\na", "\r\n", {"", "a"}},
        SplitRow{"empty_text", "", "\r\n", {}}, SplitRow{"no_separator", "abc", ",", {"abc"}},
        SplitRow{"empty_separator", "abc", "", {"abc"}},
        SplitRow{"only_separators", ",,", ",", {"", ""}},
        SplitRow{"separator_case_exact", "aXbxc", "x", {"aXb", "c"}},
        SplitRow{"second_byte_not_a_separator", "\x81,a,b", ",", {"\x81,a", "b"}},
        SplitRow{"incomplete_last_in_last_piece", "a,\x81", ",", {"a", "\x81"}},
        SplitRow{"incomplete_last_not_a_separator", "a,\x81", "\x81", {"a,\x81"}}),
    row_name<SplitRow>);

// --- Blanks ----------------------------------------------------------------

struct BlankRow {
  const char* name;
  Text text;
  Text trimmed;
  Text removed;
};

class BlankTest : public testing::TestWithParam<BlankRow> {};

// Both operations run on the same text, so a row shows where they part: trimming keeps inner
// blanks, removing drops them.
TEST_P(BlankTest, TrimAndRemove) {
  EXPECT_EQ(trim_spaces(GetParam().text), GetParam().trimmed);
  EXPECT_EQ(remove_spaces(GetParam().text), GetParam().removed);
}

// Blanks are the space and the pair \xA1\xA1. An incomplete last byte is dropped and ends the
// walk, so "ab \x81" trims to "ab " with its blank kept. Some literals are split in two because a
// hex escape takes in every hex digit after it: "\xA1ab" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Walk, BlankTest,
    testing::Values(BlankRow{"tab_and_cr_are_not_blanks", " \tab \r", "\tab \r", "\tab\r"},
                    BlankRow{"full_width_spaces",
                             "\xA1\xA1"
                             "ab\xA1\xA1",
                             "ab", "ab"},
                    BlankRow{"mixed_inner_blanks",
                             "a b\xA1\xA1"
                             "c\t",
                             "a b\xA1\xA1"
                             "c\t",
                             "abc\t"},
                    BlankRow{"only_blanks", "  \xA1\xA1 ", "", ""}, BlankRow{"empty", "", "", ""},
                    BlankRow{"incomplete_last_keeps_blanks_before", "ab \x81", "ab ", "ab"},
                    BlankRow{"incomplete_full_width_space", "a\xA1", "a", "a"},
                    BlankRow{"blank_then_incomplete", "a\xA1\xA1\xA1", "a\xA1\xA1", "a"},
                    BlankRow{"space_as_second_byte", " \x81\x20", "\x81\x20", "\x81\x20"},
                    BlankRow{"full_width_space_misaligned", "\xB0\xA1\xA1 b", "\xB0\xA1\xA1 b",
                             "\xB0\xA1\xA1 b"},
                    BlankRow{"leading_incomplete_after_space", " \xA1", "", ""}),
    row_name<BlankRow>);

// --- text_between ----------------------------------------------------------

// "#引号" in the code page.
const Text quote_placeholder = "#\xD2\xFD\xBA\xC5";

struct BetweenRow {
  const char* name;
  Text text;
  Text start_marker;
  Text end_marker;
  int start_position;
  bool ignore_case;
  // Empty both when a marker is missing and when nothing stands between the markers, so callers
  // cannot tell these cases apart.
  Text expected;
};

class BetweenTest : public testing::TestWithParam<BetweenRow> {};

TEST_P(BetweenTest, GivesText) {
  const BetweenRow& row = GetParam();
  EXPECT_EQ(
      text_between(row.text, row.start_marker, row.end_marker, row.start_position, row.ignore_case),
      row.expected);
}

// The end marker counts only after the start marker, so the comma at the front of "1,{" is
// ignored. Placeholders are replaced in the markers but not in the text, which is why a text that
// contains the placeholder literally does not match it. In start_position the search begins at
// byte 3, past the first "k=", and so gives "2".
INSTANTIATE_TEST_SUITE_P(
    Markers, BetweenTest,
    testing::Values(
        BetweenRow{"figure", "{\"ok\":1,\"invent\":37,\"x\":2}", "invent\":", ",", 0, false, "37"},
        BetweenRow{"end_right_after_start", "{\"invent\":,1}", "invent\":", ",", 0, false, ""},
        BetweenRow{"no_end_after_start", "1,{\"invent\":37}", "invent\":", ",", 0, false, ""},
        BetweenRow{"first_start_counts", "invent\":1,invent\":2,", "invent\":", ",", 0, false, "1"},
        BetweenRow{"capitals_do_not_match", "INVENT\":5,", "invent\":", ",", 0, false, ""},
        BetweenRow{"start_at_last_byte", "x invent\":", "invent\":", ",", 0, false, ""},
        BetweenRow{"cookie_line", "Set-Cookie: a=1; path=/", "Set-Cookie:", ";", 0, false, " a=1"},
        BetweenRow{"keeps_breaks_and_quotes", "<\"a\r\n b\">", "<", ">", 0, false, "\"a\r\n b\""},
        BetweenRow{"ignoring_case", "SET-COOKIE: z;", "set-cookie:", ";", 0, true, " z"},
        BetweenRow{"start_position", "k=1;k=2;", "k=", ";", 3, false, "2"},
        BetweenRow{"negative_start_position", "k=1;k=2;", "k=", ";", -4, false, "1"},
        BetweenRow{"start_past_end", "k=1;", "k=", ";", 9, false, ""},
        BetweenRow{"marker_not_at_second_byte", "\x81k=1;k=2;", "k=", ";", 0, false, "2"},
        BetweenRow{"empty_end_marker", "k=1;", "k=", "", 0, false, ""},
        BetweenRow{"placeholder_in_both", "k=\"v\";", quote_placeholder, quote_placeholder, 0,
                   false, "v"},
        BetweenRow{"every_placeholder_replaced", "x\"a\"1;",
                   quote_placeholder + "a" + quote_placeholder, ";", 0, false, "1"},
        BetweenRow{"placeholder_not_found_as_itself", "#\xD2\xFD\xBA\xC5x;", quote_placeholder, ";",
                   0, false, ""}),
    row_name<BetweenRow>);

TEST(TextBetween, OmittedArgumentsSearchExactlyFromTheStart) {
  EXPECT_EQ(text_between("Set-Cookie: a=1; path=/", "Set-Cookie:", ";"), " a=1");
  EXPECT_EQ(text_between("set-cookie: a=1;", "Set-Cookie:", ";"), "");
}

// --- Lists -----------------------------------------------------------------

TEST(TextList, AddsCopiesNumberedFromOne) {
  TextList list = new_list();
  EXPECT_EQ(list_size(list), 0);
  Text item = "first";
  list_add(list, item);
  list_add(list, "");
  // Changing the variable after list_add shows that the list holds its own copy; a list that kept
  // a reference would now read "changed".
  item = "changed";
  ASSERT_EQ(list_size(list), 2);
  EXPECT_EQ(list_item(list, 1), "first");
  EXPECT_EQ(list_item(list, 2), "");
}

// Numbers on both sides of the valid range 1 to 2 are tried. The empty result looks the same as an
// item that is empty.
TEST(TextList, IndexOutsideTheListGivesEmptyText) {
  const TextList list = split_text("a,b", ",");
  EXPECT_EQ(list_item(list, 0), "");
  EXPECT_EQ(list_item(list, 3), "");
}

// --- Random numbers --------------------------------------------------------

// Runs draw on a new thread, whose generator starts from state 1.
template <typename Draw>
auto on_fresh_thread(Draw draw) {
  decltype(draw()) result{};
  // Capturing by reference is sound only because the thread is joined before result and draw go
  // out of scope. The join also makes the written result visible here. An exception leaving draw
  // would end the process.
  std::thread thread([&] { result = draw(); });
  thread.join();
  return result;
}

TEST(RandomInt, SequenceFromStateOne) {
  const auto drawn = on_fresh_thread([] {
    std::vector<std::int32_t> values;
    for (int i = 0; i < 5; ++i) {
      // The range 0 to 32767 has 32768 values, so these draws come through the remainder unchanged
      // and show the generator's raw numbers.
      values.push_back(random_int(0, 32767));
    }
    return values;
  });
  EXPECT_EQ(drawn, (std::vector<std::int32_t>{41, 18467, 6334, 26500, 19169}));
}

// The size of the range includes both ends: 245 - 101 + 1 = 145. The first draw is 101 + 41 = 142,
// and the second, with its bounds swapped, is 101 + 52 = 153. In the third, -9 becomes 0 and 6334
// % 2 gives 0. For INT32_MAX the inclusive size would not fit in 32 signed bits.
TEST(RandomInt, BoundsAreOrderedClampedAndIncluded) {
  const auto drawn = on_fresh_thread([] {
    std::vector<std::int32_t> values;
    values.push_back(random_int(101, 245));      // r = 41
    values.push_back(random_int(245, 101));      // r = 18467
    values.push_back(random_int(-9, 1));         // r = 6334, range 0..1
    values.push_back(random_int(0, INT32_MAX));  // r = 26500, range capped
    return values;
  });
  EXPECT_EQ(drawn, (std::vector<std::int32_t>{101 + 41 % 145, 101 + 18467 % 145, 0, 26500}));
}

TEST(RandomInt, EqualBoundsDoNotAdvance) {
  const auto drawn = on_fresh_thread([] {
    std::vector<std::int32_t> values;
    values.push_back(random_int(7, 7));
    // Both bounds become 0 and only then count as equal, so this call must not advance the
    // generator either. The draw after it still gives 41, the first number of the sequence.
    values.push_back(random_int(-3, -1));
    values.push_back(random_int(0, 32767));
    return values;
  });
  EXPECT_EQ(drawn, (std::vector<std::int32_t>{7, 0, 41}));
}

TEST(RandomInt, StateBelongsToItsThread) {
  // Moves this thread's generator away from its starting state first; if the state were shared,
  // the new thread would not be expected to begin with 41.
  seed_random();
  random_int(0, 32767);
  EXPECT_EQ(on_fresh_thread([] { return random_int(0, 32767); }), 41);
}

TEST(SeedRandom, ThreadsSeedingTogetherGetDifferentSeeds) {
  constexpr int thread_count = 16;
  std::atomic<int> waiting{thread_count};
  // Sized before the threads start, so each thread appends to its own element without a lock and
  // the outer vector never moves.
  std::vector<std::vector<std::int32_t>> drawn(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    // The index is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      // Acts as a starting gate: no thread seeds before all 16 have arrived, which brings the
      // calls as close together as possible. A seed taken from a coarse clock alone would be
      // likely to repeat here.
      while (waiting.load() > 0) {
        std::this_thread::yield();
      }
      seed_random();
      for (int i = 0; i < 4; ++i) {
        drawn[t].push_back(random_int(0, 32767));
      }
    });
  }
  // Joining comes before the reads of drawn below, which would otherwise race with the threads.
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Draws from distinct seeds differ; equal seeds would give equal draws.
  const std::set<std::vector<std::int32_t>> distinct(drawn.begin(), drawn.end());
  EXPECT_EQ(distinct.size(), drawn.size());
}

// Uses a new thread because its unseeded sequence is known. If seed_random did nothing, the five
// draws would equal that sequence; on a thread that had already drawn, they could differ without
// any seeding.
TEST(SeedRandom, SeedingLeavesTheStartingState) {
  const auto drawn = on_fresh_thread([] {
    seed_random();
    std::vector<std::int32_t> values;
    for (int i = 0; i < 5; ++i) {
      values.push_back(random_int(0, 32767));
    }
    return values;
  });
  EXPECT_NE(drawn, (std::vector<std::int32_t>{41, 18467, 6334, 26500, 19169}));
}

TEST(UptimeMs, CountsMilliseconds) {
  const std::uint32_t before = uptime_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 44 gives 50.
  const std::uint32_t elapsed = uptime_ms() - before;
  // The lower limit sits under the 50 ms sleep to allow for a coarse tick. The upper one leaves
  // room for a slow machine but still rejects microseconds, which would give at least 50000.
  EXPECT_GE(elapsed, 40U);
  EXPECT_LT(elapsed, 10000U);
}

}  // namespace
}  // namespace fuelcard
