// Cookie files in the Netscape cookies.txt form: reading them, choosing the
// cookies a request to a shop may carry, and writing a session's cookies
// back. One cookie a line, seven fields separated by tabs:
//   domain  include-subdomains  path  secure  expires  name  value
// ("TRUE"/"FALSE" flags, expires in seconds since 1970, 0 for a session
// cookie); "#HttpOnly_" before the domain marks an HTTP-only cookie, other
// lines starting with '#' and blank lines are comments.
//
// Threading: plain functions over values; the two file functions touch only
// the files named.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace fuelcard {

struct FileCookie {
  std::string domain;  // as written, a leading '.' kept, without "#HttpOnly_"
  bool include_subdomains = false;
  std::string path = "/";
  bool secure = false;       // sent over HTTPS only
  std::int64_t expires = 0;  // seconds since 1970; 0: a session cookie, never expired
  std::string name;
  std::string value;  // a secret: never logged or shown
  bool http_only = false;
};

struct CookieFile {
  std::vector<FileCookie> cookies;
  int skipped_lines = 0;  // lines that are no cookie and no comment
};

// The cookies of a file's text. A line with other than seven fields, a flag
// other than TRUE or FALSE, an expiry that is no number, an empty name, or a
// name or value holding ';', ',', a blank (in the name) or a control byte is
// skipped and counted. Lines may end in LF or CR LF.
CookieFile parse_cookie_file(std::string_view text);

// The file's text: a comment line, then one line per cookie.
std::string format_cookie_file(const std::vector<FileCookie>& cookies);

// True when a request to host (a name or address, no port) for path, over
// HTTPS when secure, at `now` (seconds since 1970) may carry the cookie:
// the host is the domain (letter case ignored), or one of its subdomains
// when include_subdomains; the path is the cookie's, or below it; a secure
// cookie goes over HTTPS only; the cookie has not expired.
bool cookie_matches(const FileCookie& cookie, std::string_view host, std::string_view path,
                    bool secure, std::int64_t now);

// The Cookie header text of the matching cookies, in file order, "a=1; b=2";
// empty when none match.
Text cookie_header(const std::vector<FileCookie>& cookies, std::string_view host,
                   std::string_view path, bool secure, std::int64_t now);

// A session's cookie text ("a=1; b=2", as the engine merges it) as session
// cookies of host for every path, secure over HTTPS. Items without '=' or
// with bytes no cookie file can hold are left out.
std::vector<FileCookie> session_cookies(std::string_view cookies, std::string_view host,
                                        bool secure);

// The file's cookies; nothing when it cannot be read.
std::optional<CookieFile> read_cookie_file(const std::filesystem::path& path);

// Writes the cookies as a new file readable by its owner alone, which then
// replaces path in one step (a rename). False when any step failed; the old
// file is then left as it was.
bool write_cookie_file(const std::filesystem::path& path, const std::vector<FileCookie>& cookies);

}  // namespace fuelcard
