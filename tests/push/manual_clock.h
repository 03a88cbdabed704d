// Test helper: a PushClock that stands still until the test moves it. A
// sink's wait on it lasts until the test advances past its deadline (or the
// sink is woken for its own reasons), and the test can wait for the sink's
// thread to start such a wait and read its deadline: cooldowns and retry
// waits are checked without sleeping.
//
// Threading: any thread. advance_to must not run while a sink that waits on
// the clock is being destroyed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "sinks/push/push_sink.h"

namespace fuelcard::watch::push_tests {

class ManualClock {
 public:
  PushClock clock() {
    return PushClock{
        [this] { return now(); },
        [this](std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               PushTime deadline) { wait_until(lock, wake, deadline); },
    };
  }

  PushTime now() const {
    const std::lock_guard guard(mutex_);
    return now_;
  }

  void advance_to(PushTime time) {
    std::vector<Waiter> woken;
    {
      const std::lock_guard guard(mutex_);
      now_ = std::max(now_, time);
      woken.assign(waiters_.begin(), waiters_.end());
    }
    // Under the waiter's own mutex, so a waiter between its check and its
    // wait cannot miss the notify.
    for (const Waiter& waiter : woken) {
      const std::lock_guard guard(*waiter.mutex);
      waiter.wake->notify_all();
    }
  }

  // The earliest deadline still ahead that a thread waits for, once there is
  // one; none after `limit` of real time.
  std::optional<PushTime> next_wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock guard(mutex_);
    std::optional<PushTime> found;
    waited_.wait_for(guard, limit, [&] {
      for (const Waiter& waiter : waiters_) {
        if (waiter.deadline > now_ && (!found || waiter.deadline < *found)) found = waiter.deadline;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  struct Waiter {
    std::condition_variable* wake;
    std::mutex* mutex;
    PushTime deadline;
  };

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  PushTime deadline) {
    std::list<Waiter>::iterator self;
    {
      const std::lock_guard guard(mutex_);
      if (now_ >= deadline) return;
      self = waiters_.insert(waiters_.end(), Waiter{&wake, lock.mutex(), deadline});
      waited_.notify_all();
    }
    wake.wait(lock);
    const std::lock_guard guard(mutex_);
    waiters_.erase(self);
  }

  mutable std::mutex mutex_;
  std::condition_variable waited_;
  PushTime now_ = PushTime(std::chrono::hours(1));
  std::list<Waiter> waiters_;
};

}  // namespace fuelcard::watch::push_tests
