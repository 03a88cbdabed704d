// A sink that keeps every event it is given, for tests that run the engine
// in-process, and lets the test wait for the n-th one.
//
// Threading: on_event from the engine's thread; the rest from the test's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sinks/sink.h"

namespace fuelcard::watch::fixtures {

class RecordingSink final : public Sink {
 public:
  void on_event(const EventPtr& event) override {
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  bool drain(std::chrono::milliseconds) override { return true; }
  void stop(std::chrono::milliseconds) override {}

  std::vector<EventPtr> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  // The events of one kind, in order.
  std::vector<EventPtr> of_kind(EventKind kind) const {
    std::vector<EventPtr> found;
    for (const EventPtr& event : events()) {
      if (event->kind == kind) found.push_back(event);
    }
    return found;
  }
  // Waits until `count` events of `kind` have come, at most `limit` of real time.
  bool wait_for(EventKind kind, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const EventPtr& event : events_) seen += event->kind == kind ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EventPtr> events_;
};

}  // namespace fuelcard::watch::fixtures
