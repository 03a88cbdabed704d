// The poll timer rule and the workers of the Linux window.
//
// Threading: set_timer_period and start_worker run on the timer's thread;
// poll_worker_main runs on the worker it was started on.
#include "app/poll.h"

#include <QTimer>

#include <system_error>
#include <thread>

#include "monitor/inventory.h"

namespace fuelcard {

void set_timer_period(QTimer& timer, std::int32_t period) {
  if (period < 0) period = 0;
  // The stored period is the timer's interval: 0 exactly while stopped.
  if (period == timer.interval()) return;
  timer.stop();
  timer.setInterval(period);
  if (period > 0) timer.start();
}

void start_worker(WorkerRoutine routine, const void* parameter) {
  try {
    std::thread(routine, parameter).detach();
  } catch (const std::system_error&) {
    // No thread could be made: this tick makes no query.
  }
}

std::uint32_t poll_worker_main(const void* parameter) {
  const Text* const url = static_cast<const Text*>(parameter);
  query_inventory(url != nullptr ? *url : Text{}, append_log_text);
  return 0;
}

}  // namespace fuelcard
