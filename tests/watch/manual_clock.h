// A clock the test moves by hand, for the engine run in-process: time stands
// still until advance_to, which returns once the engine has looked at the
// new time (it waits on the clock again), so a test steps a whole watch
// without sleeping.
//
// Threading: any thread; the engine waits in wait() on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "engine/watch_clock.h"

namespace fuelcard::watch::fixtures {

class ManualClock final : public WatchClock {
 public:
  // Wall-clock time at the start: 2026-12-22 15:40:00 at +08:00.
  static constexpr std::chrono::seconds wall_start{1797925200};
  static constexpr int utc_offset_minutes = 480;

  ScheduleClock::time_point now() const override { return start_ + elapsed(); }
  LocalTime local_now() const override {
    return {std::chrono::system_clock::time_point(wall_start) + elapsed(), utc_offset_minutes};
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::milliseconds(elapsed_ms_.load());
  }

  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
            std::optional<ScheduleClock::time_point> due,
            const std::function<bool()>& ready) override {
    {
      const std::lock_guard guard(mutex_);
      waiter_mutex_ = lock.mutex();
      waiter_wake_ = &wake;
    }
    for (;;) {
      const auto seen = elapsed_ms_.load();
      mark_seen(seen);
      if (ready() || (due && start_ + std::chrono::milliseconds(seen) >= *due)) return;
      set_waiting_on_time(due.has_value());
      wake.wait(lock);
      set_waiting_on_time(false);
    }
  }

  // Waits, at most `limit` of real time, until the engine waits for a time
  // to come rather than for an exchange to end, or has ended; false if it
  // does not. With one item: its check in flight has ended.
  bool wait_for_time_wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(mutex_);
    return seen_changed_.wait_for(guard, limit, [&] {
      return waiting_on_time_ || seen_ms_ == std::numeric_limits<long long>::max();
    });
  }

  // The engine's run has returned: nobody will look at the time again.
  void engine_ended() {
    {
      const std::lock_guard guard(mutex_);
      seen_ms_ = std::numeric_limits<long long>::max();
    }
    seen_changed_.notify_all();
  }

  // Moves the time to `elapsed` since the start (never back) and waits, at
  // most `limit` of real time, until the engine has looked at it; false if
  // it has not (the engine has ended, or hangs).
  bool advance_to(std::chrono::milliseconds elapsed,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::mutex* waiter_mutex = nullptr;
    std::condition_variable* waiter_wake = nullptr;
    {
      const std::lock_guard guard(mutex_);
      waiter_mutex = waiter_mutex_;
      waiter_wake = waiter_wake_;
    }
    if (waiter_mutex != nullptr) {
      // Under the engine's own mutex: it is either before its look at the
      // time or inside its wait, never between them.
      const std::lock_guard engine(*waiter_mutex);
      elapsed_ms_ = std::max(elapsed_ms_.load(), static_cast<long long>(elapsed.count()));
    } else {
      elapsed_ms_ = std::max(elapsed_ms_.load(), static_cast<long long>(elapsed.count()));
    }
    if (waiter_wake != nullptr) waiter_wake->notify_all();
    std::unique_lock guard(mutex_);
    return seen_changed_.wait_for(guard, limit, [&] { return seen_ms_ >= elapsed.count(); });
  }

 private:
  void set_waiting_on_time(bool waiting) {
    {
      const std::lock_guard guard(mutex_);
      waiting_on_time_ = waiting;
    }
    seen_changed_.notify_all();
  }

  void mark_seen(long long seen) {
    {
      const std::lock_guard guard(mutex_);
      seen_ms_ = std::max(seen_ms_, seen);
    }
    seen_changed_.notify_all();
  }

  const ScheduleClock::time_point start_ = ScheduleClock::time_point(std::chrono::hours(1));
  std::atomic<long long> elapsed_ms_{0};
  std::mutex mutex_;
  std::condition_variable seen_changed_;
  long long seen_ms_ = -1;
  bool waiting_on_time_ = false;  // the engine sleeps until a due time
  std::mutex* waiter_mutex_ = nullptr;
  std::condition_variable* waiter_wake_ = nullptr;
};

}  // namespace fuelcard::watch::fixtures
