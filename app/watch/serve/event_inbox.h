// Where the engine's thread leaves its events for the live page: a list under
// a lock of its own, emptied by one thread of the server. The engine never
// shares a lock with the streams (whose wake-ups, sixteen at a time, would
// otherwise queue it behind them) and wakes at most that one thread, and
// only when it is idle.
//
// Threading: put and close from any thread; take from one thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine/event.h"

namespace fuelcard::watch::serve {

class EventInbox {
 public:
  // Leaves one event; returns at once. Ignored after close().
  void put(EventPtr event);
  // Everything left so far, waiting while there is nothing; empty once
  // closed and emptied.
  std::vector<EventPtr> take();
  // Everything left so far, without waiting.
  std::vector<EventPtr> take_ready();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrival_;
  std::vector<EventPtr> events_;
  bool taker_waiting_ = false;
  bool closed_ = false;
};

}  // namespace fuelcard::watch::serve
