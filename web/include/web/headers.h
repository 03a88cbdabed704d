// Completion of a request's header text with the default header lines, and
// the setting of every header on the request object.
//
// Threading: every function may run on many threads at once; each touches
// only its own arguments and the request object of its own call.
#pragma once

#include <cstdint>
#include <string_view>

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
