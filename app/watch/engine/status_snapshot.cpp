// The board every reader of the items' state copies from.
#include "engine/status_snapshot.h"

namespace fuelcard::watch {

SnapshotBoard::SnapshotBoard(std::vector<WatchItem> items,
                             std::chrono::system_clock::time_point started) {
  snapshot_.started = started;
  snapshot_.items.reserve(items.size());
  for (auto& item : items) {
    auto fresh = std::make_shared<ItemSnapshot>();
    fresh->item = std::move(item);
    snapshot_.items.push_back(std::move(fresh));
  }
}

void SnapshotBoard::publish(std::size_t index, ItemSnapshotPtr item, std::uint64_t last_event_id) {
  const std::lock_guard lock(mutex_);
  if (index < snapshot_.items.size()) snapshot_.items[index] = std::move(item);
  if (last_event_id > snapshot_.last_event_id) snapshot_.last_event_id = last_event_id;
}

void SnapshotBoard::mark_stopped() {
  const std::lock_guard lock(mutex_);
  snapshot_.running = false;
}

StatusSnapshot SnapshotBoard::read() const {
  const std::lock_guard lock(mutex_);
  return snapshot_;
}

ItemSnapshotPtr SnapshotBoard::read_item(std::size_t index) const {
  const std::lock_guard lock(mutex_);
  return index < snapshot_.items.size() ? snapshot_.items[index] : nullptr;
}

}  // namespace fuelcard::watch
