// The process edge: how the process ends when memory runs out.
//
// Threading: call once at start-up on the main thread, before other threads.
#pragma once

namespace fuelcard {

// Makes a failed allocation end the process with exit code -1 instead of
// throwing. Called once at start-up by the program. After it,
// ::operator new(SIZE_MAX) ends the process with -1 instead of throwing.
void exit_on_out_of_memory();

}  // namespace fuelcard
