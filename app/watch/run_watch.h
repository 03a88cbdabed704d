// One watch from settings to exit code: the sinks made, the engine run on
// the system's clock and request objects, and the end told in order: every
// sink delivers what it holds (the history first), the summary, the sinks
// stopped (hooks ended), then the process ended by the signal that stopped
// it, if one did.
//
// Threading: called once, on the main thread.
#pragma once

#include "cli/options.h"

namespace fuelcard::watch {

// The exit code (see --help); may end the process itself after a stop
// signal or when exchanges still hang at the end.
int run_watch(const WatchSettings& settings);

}  // namespace fuelcard::watch
