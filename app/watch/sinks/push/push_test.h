// The push-test command's work: one test message to each target, one attempt
// each, and a line per target saying whether it arrived.
//
// Threading: one call at a time per caller; the targets are tried in turn on
// the calling thread.
#pragma once

#include <string>
#include <vector>

#include "sinks/push/push_target.h"
#include "web/automation.h"

namespace fuelcard::watch {

struct PushTestReport {
  // "push target 1 (ntfy://host/topic): delivered", or ": not delivered: " and why.
  std::vector<std::string> lines;
  bool all_delivered = false;  // every target delivered, and there was one at least
};

PushTestReport push_test(const std::vector<PushTarget>& targets,
                         const AutomationPlatform& platform);

}  // namespace fuelcard::watch
