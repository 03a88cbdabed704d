#include "serve/event_ring.h"

#include <algorithm>

namespace fuelcard::watch::serve {

EventRing::EventRing(std::size_t capacity, std::size_t news_capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), news_capacity_(news_capacity) {}

namespace {

// Pushes a stream may be behind by and still take whole: a stream that is
// further behind sends the ring's entries.
constexpr std::size_t joined_pushes_kept = 8;

}  // namespace

void EventRing::push(std::vector<Entry> entries, std::shared_ptr<const std::string> joined) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    const std::uint64_t after_id = newest_id_;
    for (Entry& entry : entries) {
      if (!entry.event) continue;
      newest_id_ = entry.event->id;
      if (entry.event->kind != EventKind::check && news_capacity_ > 0) {
        news_events_.push_back(entry.event);
        if (news_events_.size() > news_capacity_) news_events_.pop_front();
      }
      events_.push_back(std::move(entry));
      if (events_.size() > capacity_) {
        newest_dropped_id_ = events_.front().event->id;
        events_.pop_front();
      }
    }
    if (joined && newest_id_ > after_id) {
      joined_.push_back({after_id, {std::move(joined), newest_id_}});
      if (joined_.size() > joined_pushes_kept) joined_.pop_front();
    }
    wake = waiting_ > 0;
  }
  if (wake) arrival_.notify_all();
}

namespace {

auto first_after(auto& events, std::uint64_t id) {
  return std::upper_bound(events.begin(), events.end(), id,
                          [](std::uint64_t value, const auto& e) { return value < e.event->id; });
}

}  // namespace

EventRing::After EventRing::after(std::uint64_t id, std::size_t limit) const {
  const std::lock_guard lock(mutex_);
  After found;
  found.missed = newest_dropped_id_ > id;
  const auto first = first_after(events_, id);
  const std::size_t available = static_cast<std::size_t>(events_.end() - first);
  found.entries.assign(first, first + static_cast<std::ptrdiff_t>(std::min(available, limit)));
  return found;
}

EventRing::Joined EventRing::joined_after(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  for (auto push = joined_.rbegin(); push != joined_.rend(); ++push)
    if (push->after_id == id) return push->joined;
  return {};
}

void EventRing::keep_text(std::uint64_t id, std::shared_ptr<const std::string> text) {
  const std::lock_guard lock(mutex_);
  const auto found = first_after(events_, id - 1);
  if (found != events_.end() && found->event->id == id && !found->text)
    found->text = std::move(text);
}

std::vector<EventPtr> EventRing::newest_news(std::size_t count) const {
  const std::lock_guard lock(mutex_);
  const std::size_t taken = std::min(count, news_events_.size());
  return {news_events_.end() - static_cast<std::ptrdiff_t>(taken), news_events_.end()};
}

std::uint64_t EventRing::newest_id() const {
  const std::lock_guard lock(mutex_);
  return newest_id_;
}

bool EventRing::wait_after(std::uint64_t id, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  ++waiting_;
  arrival_.wait_until(lock, deadline, [&] { return closed_ || newest_id_ > id; });
  --waiting_;
  return newest_id_ > id;
}

void EventRing::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrival_.notify_all();
}

bool EventRing::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace fuelcard::watch::serve
