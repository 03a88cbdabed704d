// Bytes from outside (an argument, a variable, a config value) as a message
// may show them: whatever could change a terminal's state, or is not UTF-8,
// becomes a visible escape.
//
// Threading: plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace fuelcard::watch {

// \r, \n and \t by name, other controls and bad bytes as \xNN, unsafe code
// points beyond ASCII (C1 controls, bidirectional marks, ...) as \uNNNN.
// shown("a\r\nb\x1b[31m") == "a\\r\\nb\\x1b[31m"
std::string shown(std::string_view text);

// shown() in double quotes, a quote inside as \".
std::string shown_in_quotes(std::string_view text);

}  // namespace fuelcard::watch
