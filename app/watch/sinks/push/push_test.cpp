// One test message per target.
#include "sinks/push/push_test.h"

#include "sinks/push/push_plan.h"
#include "sinks/push/push_request.h"

namespace fuelcard::watch {

PushTestReport push_test(const std::vector<PushTarget>& targets,
                         const AutomationPlatform& platform) {
  PushTestReport report;
  if (targets.empty()) {
    report.lines.push_back("no push targets: give --push URL or [[push]] tables");
    return report;
  }
  report.all_delivered = true;
  const PushMessage message = push_test_message();
  for (const PushTarget& target : targets) {
    // One attempt: the person at the terminal wants the answer, not a wait.
    const PushDelivery delivery = deliver_push(
        target, message, platform, [](std::chrono::milliseconds) { return false; }, nullptr, 0);
    std::string line = "push target " + std::to_string(target.number) + " (" + target.shown + "): ";
    line += delivery.delivered ? "delivered" : "not delivered: " + delivery.reason;
    report.lines.push_back(std::move(line));
    report.all_delivered = report.all_delivered && delivery.delivered;
  }
  return report;
}

}  // namespace fuelcard::watch
