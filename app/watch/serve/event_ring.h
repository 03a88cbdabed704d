// The live page's memory of recent events: the last N in id order, what a
// stream sends next, what a reconnecting browser missed, and the page's
// event list. Streams wait here for news, each at its own position, so
// whoever appends only appends and wakes them, however many there are and
// however slow each one is.
//
// Threading: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/event.h"

namespace fuelcard::watch::serve {

class EventRing {
 public:
  // capacity: events kept for streams; news_capacity: events other than
  // checks kept for the event list.
  EventRing(std::size_t capacity, std::size_t news_capacity);

  // Appends events (ids increase from call to call) and wakes the waiters;
  // the oldest go when the ring is full.
  // An event and, once made, its text for the streams: made once, however
  // many streams send it.
  struct Entry {
    EventPtr event;
    std::shared_ptr<const std::string> text;
  };
  // `joined`, when given, is the entries' texts one after another: a stream
  // that has sent everything before them takes it whole (joined_after).
  void push(std::vector<Entry> entries, std::shared_ptr<const std::string> joined = nullptr);
  void push(EventPtr event) { push(std::vector<Entry>{{std::move(event), nullptr}}); }

  // The joined text of the push that came right after event `id`, and the
  // id of its last event; a null text when that push had none or is long
  // gone. Sixteen streams woken at once each take one shared text here
  // rather than every entry of it.
  struct Joined {
    std::shared_ptr<const std::string> text;
    std::uint64_t last_id = 0;
  };
  Joined joined_after(std::uint64_t id) const;
  struct After {
    std::vector<Entry> entries;  // in id order, at most the `limit` asked for
    bool missed = false;         // some event after the id has already left the ring
  };
  // The events after `id`.
  After after(std::uint64_t id, std::size_t limit) const;

  // Keeps the text made for event `id`, if it is still in the ring and has none.
  void keep_text(std::uint64_t id, std::shared_ptr<const std::string> text);

  // The newest `count` events other than plain checks (changes, failures,
  // recoveries, in and out of stock), oldest first: the page's event list.
  // Kept apart from the ring, where a thousand items' checks would push
  // them out within a second.
  std::vector<EventPtr> newest_news(std::size_t count) const;
  std::uint64_t newest_id() const;

  // Waits until there is an event after `id`, until `deadline`, or until
  // close(); true when there is one.
  bool wait_after(std::uint64_t id, std::chrono::steady_clock::time_point deadline) const;

  // Wakes every waiter for good.
  void close();
  bool closed() const;

 private:
  const std::size_t capacity_;
  const std::size_t news_capacity_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrival_;
  std::deque<Entry> events_;
  std::deque<EventPtr> news_events_;
  struct JoinedPush {
    std::uint64_t after_id = 0;  // the newest event before the push
    Joined joined;
  };
  std::deque<JoinedPush> joined_;  // the last few pushes that came with one
  std::uint64_t newest_id_ = 0;
  std::uint64_t newest_dropped_id_ = 0;
  mutable int waiting_ = 0;  // only pushes that someone waits for wake anyone
  bool closed_ = false;
};

}  // namespace fuelcard::watch::serve
