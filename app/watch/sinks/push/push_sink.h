// The push sinks: one per target, each with a bounded queue and a thread of
// its own that plans (push_plan.h) and delivers (push_request.h) while the
// engine goes on. on_event only queues; a full queue drops its oldest event
// and the drops are told in one warning. Each message that is finally not
// delivered is one warning naming the target (as shown, no secret) and why.
// Time comes from a PushClock, so tests drive cooldowns and retries by hand.
//
// Threading: as Sink. The clock's functions are called from the engine's
// thread (now) and the sink's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sinks/push/push_plan.h"
#include "sinks/push/push_target.h"
#include "sinks/sink.h"
#include "web/automation.h"

namespace fuelcard::watch {

struct PushClock {
  std::function<PushTime()> now;
  // Waits on `wake`, whose mutex `lock` holds, until now() reaches
  // `deadline`. May return early: on a notify of `wake`, or spuriously.
  std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     PushTime deadline)>
      wait_until;
};

// std::chrono::steady_clock and condition_variable::wait_until.
PushClock steady_push_clock();

inline constexpr std::size_t default_push_queue_limit = 256;

// How a message ended: delivered, not delivered after its attempts, or
// dropped unsent when the watcher stopped.
enum class PushEnd { delivered, failed, dropped };
// Told once per message from the target's thread, with the target's kind
// ("ntfy", ...), for the counts the live page's metrics keep.
using PushTally = std::function<void(std::string_view kind, PushEnd end)>;

struct PushSinkOptions {
  std::size_t queue_limit = default_push_queue_limit;  // events waiting, at least 1
  PushClock clock = steady_push_clock();
  PushTally tally;  // may be empty
};

// The sink for one target. Held messages are sent at once when stop() is
// called; stop returns once a request in flight has ended (its time-out at
// the most).
std::unique_ptr<Sink> make_push_sink(PushTarget target, const AutomationPlatform& platform,
                                     WarningSink warn, PushSinkOptions options = {});

// One sink per target, in their order.
std::vector<std::unique_ptr<Sink>> make_push_sinks(const std::vector<PushTarget>& targets,
                                                   const AutomationPlatform& platform,
                                                   const WarningSink& warn,
                                                   const PushSinkOptions& options = {});

}  // namespace fuelcard::watch
