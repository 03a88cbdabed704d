// The Linux program from start to end.
//
// Threading: the main thread, once.
#pragma once

namespace fuelcard {

// The program: checks the shop host, makes and shows the window and runs it;
// ends the process with 0 after the window is closed and -1 when the host is
// not plain or the window cannot be made. Never returns.
[[noreturn]] void run_monitor(int argc, char** argv);

}  // namespace fuelcard
