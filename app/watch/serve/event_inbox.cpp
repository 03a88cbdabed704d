#include "serve/event_inbox.h"

namespace fuelcard::watch::serve {

void EventInbox::put(EventPtr event) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    events_.push_back(std::move(event));
    wake = taker_waiting_;
  }
  if (wake) arrival_.notify_one();
}

std::vector<EventPtr> EventInbox::take() {
  std::unique_lock lock(mutex_);
  taker_waiting_ = true;
  arrival_.wait(lock, [&] { return closed_ || !events_.empty(); });
  taker_waiting_ = false;
  std::vector<EventPtr> taken;
  taken.swap(events_);
  return taken;
}

std::vector<EventPtr> EventInbox::take_ready() {
  const std::lock_guard lock(mutex_);
  std::vector<EventPtr> taken;
  taken.swap(events_);
  return taken;
}

void EventInbox::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrival_.notify_one();
}

}  // namespace fuelcard::watch::serve
