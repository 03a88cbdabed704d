// Completion of a request's header text with the default header lines, and
// the setting of every header on the request object.
//
// Threading: every function may run on many threads at once; each touches
// only its own arguments and the request object of its own call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "text/text.h"
#include "web/automation.h"

namespace fuelcard {

// Appends to extra_headers (CR LF lines) each default line whose test text
// ("Accept:", "Referer:", "Accept-Language:", "User-Agent:", "Content-Type:",
// searched case-sensitively anywhere) is missing, an empty text becoming
// "Accept: */*" itself; with spoof_client_ip exactly 1 it then appends an
// x-forwarded-for and a client_ip line carrying one random address. It then
// calls SetRequestHeader on request: "Cookie" with cookies unchanged when
// cookies is not empty, then one call per non-empty line of the completed text,
// in order, with header_name and header_value of the line.
void apply_request_headers(const ObjectHandle& request, std::string_view url, Text& extra_headers,
                           std::string_view cookies, std::int32_t spoof_client_ip);

// The header text apply_request_headers completes extra_headers to, without
// client-address lines: "" and url give "Accept: */*\r\nReferer: url\r\n..."
Text completed_headers(std::string_view url, std::string_view extra_headers);

// A header line a caller adds, as "Name: value" (both trimmed); nothing when
// the line has no ':', its name is no token, it holds a CR, LF or zero byte,
// or it names Content-Length or Transfer-Encoding, which follow from the
// body. " user-agent :  Bot/1 " gives "user-agent: Bot/1".
std::optional<Text> checked_header_line(std::string_view line);

// The CR LF header text with each line of `lines` (checked_header_line's)
// in place of the text's lines of the same name (letter case ignored), at
// the place of the first of them and written as the text spelled the name,
// or appended when the text has none. Completed text given to
// apply_request_headers so keeps the replacement and adds no default of
// that name: replace_header_lines(completed_headers(url, ""),
// {"user-agent: Bot/1"}) holds "User-Agent: Bot/1" where the default was.
Text replace_header_lines(std::string_view header_text, const std::vector<Text>& lines);

// A dotted address of four numbers drawn from 101..245 after reseeding the
// calling thread's generator, e.g. "137.101.245.199" (always 15 bytes).
Text random_client_ip();

// The trimmed text before the first ':', or empty when the line has none.
// "Referer: http://h/" gives "Referer"; "nonsense" gives "".
Text header_name(std::string_view line);

// The trimmed text after the first ':', later colons kept, or empty when the
// line has none. "Referer: http://h:80/" gives "http://h:80/".
Text header_value(std::string_view line);

}  // namespace fuelcard
