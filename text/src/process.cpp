// The out-of-memory edge of the process.
//
// Threading: the new handler is process-wide; it is set once at start-up.
#include "text/process.h"

#include <cstdlib>
#include <new>

namespace fuelcard {
namespace {

[[noreturn]] void end_process_out_of_memory() { std::_Exit(-1); }

}  // namespace

void exit_on_out_of_memory() { std::set_new_handler(end_process_out_of_memory); }

}  // namespace fuelcard
