// The live page's access token: read from a file only its owner may read (as
// ssh treats a private key), compared in constant time, and found in a
// request's "Authorization: Bearer" header or its cookie. Error texts never
// hold the token.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fuelcard::watch::serve {

inline constexpr std::string_view token_cookie_name = "fuelcard_token";

struct TokenFileRead {
  std::string token;
  std::string error;  // empty when the token was read
};

// The file's first line without surrounding blanks: 16 to 512 characters
// from A-Z a-z 0-9 and "-._~+/=". Refused when the file is not a regular
// file, or when its group or others have any access to it (POSIX; Windows
// keeps access in ACLs, which this does not read).
TokenFileRead read_token_file(const std::string& path);

// Whether the two are equal, taking the same time whatever they hold.
bool same_token(std::string_view expected, std::string_view given);

// The token of "Bearer TOKEN" (scheme letter case ignored); none otherwise.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); none when absent.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace fuelcard::watch::serve
