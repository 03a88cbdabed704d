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

void SnapshotBoard::update(StatusSnapshot& copy, std::vector<std::size_t>& changed) const {
  const std::lock_guard lock(mutex_);
  copy.started = snapshot_.started;
  copy.last_event_id = snapshot_.last_event_id;
  copy.running = snapshot_.running;
  copy.items.resize(snapshot_.items.size());
  for (std::size_t i = 0; i < snapshot_.items.size(); ++i) {
    if (copy.items[i] == snapshot_.items[i]) continue;
    copy.items[i] = snapshot_.items[i];
    changed.push_back(i);
  }
}

ItemSnapshotPtr SnapshotBoard::read_item(std::size_t index) const {
  const std::lock_guard lock(mutex_);
  return index < snapshot_.items.size() ? snapshot_.items[index] : nullptr;
}

}  // namespace fuelcard::watch
