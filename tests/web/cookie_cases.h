// The cookie cases run end to end through web_request: the caller's cookie
// text before, the answer's header lines that carry a cookie, and what the
// caller holds afterwards. Shared by the recording-object and the loopback
// server tests.
#pragma once

#include <string>
#include <vector>

#include "text/text.h"

namespace fuelcard::web_tests {

struct CookieCase {
  const char* name;
  Text cookies_before;
  std::vector<std::string> header_lines;  // "Name: value"
  Text cookies_after;
  Text response_cookies_after;
};

inline const std::vector<CookieCase>& cookie_cases() {
  static const std::vector<CookieCase> cases = {
      {"worked_example",
       "c=3; d=4; a=0",
       {"Content-Type: text/html", "Set-Cookie: a=1; Path=/", "set-cookie: b=2",
        "Set-Cookie: c=deleted; Max-Age=0"},
       "a=1; b=2; d=4",
       "a=1;b=2;c=deleted"},
      {"nothing_at_all", "", {}, "", ""},
      {"blanks_between_old_items", "x=1;  y=2", {}, "x=1; y=2", ""},
      {"blank_inside_value", "", {"Set-Cookie: n=a b; Path=/"}, "n=ab", "n=ab"},
      {"new_value_for_bare_name", "flag; a=1", {"Set-Cookie: flag=1"}, "flag=1; a=1", "flag=1"},
      {"new_item_first", "flag; a=1", {"Set-Cookie: a=2"}, "a=2; flag", "a=2"},
      {"same_name_twice_kept",
       "a=0",
       {"Set-Cookie: a=1", "Set-Cookie: a=2"},
       "a=1; a=2",
       "a=1;a=2"},
      {"old_repeats_collapse", "a=1; a=1", {}, "a=1", ""},
      {"new_repeats_collapse", "", {"Set-Cookie: a=1", "Set-Cookie: a=1"}, "a=1", "a=1;a=1"},
      {"trailing_semicolon", "a=1;", {}, "a=1", ""},
      {"leading_semicolon", ";a=1", {}, "; a=1", ""},
      {"double_semicolon", "a=1;;b=2", {}, "a=1; ; b=2", ""},
      {"names_keep_case", "A=1", {"Set-Cookie: a=2"}, "a=2; A=1", "a=2"},
      {"only_exact_deletion_marker",
       "a=DELETED; b=undeleted; c=deleted; deleted",
       {},
       "a=DELETED; b=undeleted; deleted",
       ""},
      {"capital_header_name", "k=1", {"SET-COOKIE: k=2; HttpOnly"}, "k=2", "k=2"},
      {"empty_value", "s=1", {"Set-Cookie: s=; Path=/"}, "s=", "s="},
      {"set_cookie2_gives_empty_item", "", {"Set-Cookie2: k=v; Version=1"}, "", ""},
      {"empty_item_leaves_semicolon",
       "",
       {"Set-Cookie: a=1; Path=/", "Set-Cookie2: k=v; Version=1"},
       "a=1",
       "a=1;"},
      {"words_inside_other_header",
       "",
       {"X-Note: see set-cookie"},
       "X-Note:seeSet-Cookie",
       "X-Note:seeSet-Cookie"},
  };
  return cases;
}

}  // namespace fuelcard::web_tests
