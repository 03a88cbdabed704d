// Capture of the cookies an answer sets and their merge into the caller's
// cookie text. Cookie texts are items (normally name=value) joined by "; ".
//
// Threading: every function may run on many threads at once and touches only
// its own arguments.
#pragma once

#include <cstdint>
#include <string_view>

#include "text/text.h"

namespace fuelcard {

// Replaces response_cookies with the items of the header block's lines that
// contain "Set-Cookie" (case-exact: the block is expected normalised), in
// order, joined by "; ". A line without ';' gives the line with every
// "Set-Cookie:" removed (any case), trimmed; a line with ';' gives the trimmed
// text between the first "Set-Cookie:" and the next ';' (possibly empty).
// "Set-Cookie: a=1; Path=/" gives "a=1".
void collect_response_cookies(std::string_view response_headers, Text& response_cookies);

// Removes every blank from both texts (written back), then puts the new items
// first and after them each old item whose name no item before it has, drops
// items ending in "=deleted", joins with "; " and drops byte-equal repeats.
// cookies "c=3; d=4; a=0" with response_cookies "a=1; b=2; c=deleted" gives
// "a=1; b=2; d=4". Returns a copy of the new cookies.
Text merge_cookies(Text& cookies, Text& response_cookies);

// The trimmed text before the first '=', or the whole item trimmed when it has
// none. " a =1" gives "a"; "flag" gives "flag".
Text cookie_name(std::string_view item);

// True when cookie_name of some element equals name, byte for byte.
bool has_cookie_name(const TextList& list, std::string_view name);

// The text split at separator and joined with it again, every repeated part
// left out. ("a; b; a", "; ") gives "a; b".
Text join_unique(std::string_view text, std::string_view separator);

// The 1-based index of the first element equal to item, or -1.
std::int32_t find_item(const TextList& list, std::string_view item);

}  // namespace fuelcard
