// Cookie capture and merge and their helpers, in tables.
#include "web/cookies.h"

#include <gtest/gtest.h>

namespace fuelcard {
namespace {

TEST(CollectResponseCookies, ItemsOfTheSetCookieLinesInOrder) {
  struct Case {
    const char* name;
    Text headers, expected;
  };
  const Case cases[] = {
      {"no_headers", "", ""},
      {"no_cookie_line", "Content-Type: text/html\r\nX: 1\r\n\r\n", ""},
      {"attributes_left_out", "Set-Cookie: a=1; Path=/; HttpOnly\r\n", "a=1"},
      {"no_semicolon_trimmed", "Set-Cookie:   b=2  \r\n", "b=2"},
      {"every_marker_removed_without_semicolon", "X: Set-Cookie:c=3 set-cookie:\r\n", "X: c=3"},
      {"only_case_exact_lines_taken", "set-cookie: a=1\r\nSet-Cookie: b=2\r\n", "b=2"},
      {"set_cookie2_gives_an_empty_item", "Set-Cookie2: k=v; Version=1\r\nSet-Cookie: a=1",
       "; a=1"},
      {"empty_last_item_leaves_semicolon", "Set-Cookie: a=1; P\r\nSet-Cookie2: k; v\r\n", "a=1; "},
      {"marker_after_semicolon_gives_empty", "X; Set-Cookie: a=1\r\n", ""},
      {"gbk_value_kept", "Set-Cookie: n=\xd3\xcd\xbf\xa8; Path=/", "n=\xd3\xcd\xbf\xa8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text cookies = "previous";
    collect_response_cookies(c.headers, cookies);
    EXPECT_EQ(cookies, c.expected);
  }
}

TEST(MergeCookies, RewritesBothTextsAndReturnsTheNewCookies) {
  struct Case {
    const char* name;
    Text cookies, response_cookies, cookies_after, response_after;
  };
  const Case cases[] = {
      {"worked_example", "c=3; d=4; a=0", "a=1; b=2; c=deleted", "a=1; b=2; d=4",
       "a=1;b=2;c=deleted"},
      {"both_empty", "", "", "", ""},
      {"first_old_of_a_name_wins", "a=1; b=1; a=2", "", "a=1; b=1", ""},
      {"bare_names", "flag; x; flag=2", "x=1", "x=1; flag", "x=1"},
      {"name_blanks_removed_first", "a =1", "a=2", "a=2", "a=2"},
      {"full_width_blank_removed",
       "a=\xa1\xa1"
       "1",
       "", "a=1", ""},
      {"deleted_new_item_drops_old_too", "s=1; t=2", "s=deleted", "t=2", "s=deleted"},
      {"only_deleted_items", "a=deleted", "b=deleted", "", "b=deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text cookies = c.cookies;
    Text response = c.response_cookies;
    EXPECT_EQ(merge_cookies(cookies, response), c.cookies_after);
    EXPECT_EQ(cookies, c.cookies_after);
    EXPECT_EQ(response, c.response_after);
  }
}

TEST(CookieName, TextBeforeTheFirstEqualsTrimmed) {
  struct Case {
    const char* name;
    Text item, expected;
  };
  const Case cases[] = {
      {"pair", "a=1", "a"},
      {"blanks", "  a b  = 1", "a b"},
      {"no_equals", " flag ", "flag"},
      {"second_equals_in_value", "k=v=w", "k"},
      {"empty_name", "=v", ""},
      {"empty", "", ""},
      {"gbk_name", "\xd3\xcd=1", "\xd3\xcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cookie_name(c.item), c.expected);
  }
}

TEST(CookieLists, HasCookieNameAndFindItem) {
  const TextList list = {"a=1", " B =2", "flag", "a=1", ""};
  EXPECT_TRUE(has_cookie_name(list, "a"));
  EXPECT_TRUE(has_cookie_name(list, "B"));
  EXPECT_TRUE(has_cookie_name(list, "flag"));
  EXPECT_TRUE(has_cookie_name(list, ""));
  EXPECT_FALSE(has_cookie_name(list, "b"));
  EXPECT_FALSE(has_cookie_name({}, ""));

  EXPECT_EQ(find_item(list, "a=1"), 1);
  EXPECT_EQ(find_item(list, "flag"), 3);
  EXPECT_EQ(find_item(list, ""), 5);
  EXPECT_EQ(find_item(list, "A=1"), -1);
  EXPECT_EQ(find_item(list, "a=1 "), -1);
  EXPECT_EQ(find_item({}, ""), -1);
}

TEST(JoinUnique, RepeatsLeftOutFirstKept) {
  struct Case {
    const char* name;
    Text text, separator, expected;
  };
  const Case cases[] = {
      {"repeat_dropped", "a; b; a; c; b", "; ", "a; b; c"},
      {"empty_text", "", "; ", ""},
      {"empty_items_collapse", "; a; ; b", "; ", "; a; b"},
      {"trailing_separator_gives_no_item", "a; a; ", "; ", "a"},
      {"case_counts", "a;A;a", ";", "a;A"},
      {"empty_separator_keeps_text", "abab", "", "abab"},
      {"long_separator", "x<>y<>x", "<>", "x<>y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_unique(c.text, c.separator), c.expected);
  }
}

}  // namespace
}  // namespace fuelcard
