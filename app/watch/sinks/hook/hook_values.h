// The plain values of a hook run: its arguments and environment, and the
// Windows command line that carries them. No platform code here.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sinks/change_alert.h"

namespace fuelcard::watch {

// The arguments a hook run gets after the program: ITEM FIGURE PREVIOUS OUTCOME.
std::vector<std::string> hook_arguments(const ChangeAlert& alert);
// The variables a hook run gets on top of the inherited environment, as
// NAME=VALUE: FUELCARD_ITEM, _PRODUCT, _INVENTORY, _FIGURE, _PREVIOUS,
// _OUTCOME and _TIME.
std::vector<std::string> hook_environment(const ChangeAlert& alert);
// An inherited variable a hook run does not get: a push target's token
// (FUELCARD_PUSH_TOKEN_<N>) is the watcher's alone. `name` as Windows
// upper-cases it, or as given.
bool is_withheld_variable(std::string_view name);

// The Windows command line that gives exactly `args` to a program that parses
// it the usual way (CommandLineToArgvW, the C runtime's argv). args[0] is the
// program, quoted when it holds a blank; it must not hold a quote. Works on
// UTF-8 (or any ASCII-compatible) text.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace fuelcard::watch
