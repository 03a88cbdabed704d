// `fuelcard-watch push-test [--config FILE] [--push URL]...`: one test
// message to each push target the settings give, a line per target on
// stdout; 0 when every one was delivered, 1 otherwise, 2 for bad settings.
//
// Threading: the main thread.
#pragma once

#include <string>
#include <vector>

namespace fuelcard::watch {

// args: as main has them, args[1] "push-test".
int run_push_test(const std::vector<std::string>& args, const std::string& version);

}  // namespace fuelcard::watch
