#include "serve/state_pieces.h"

#include <memory>

namespace fuelcard::watch::serve {

// Pieces are made outside the lock, so that no reader waits for another's
// thousand items; two readers may then both make one, and the later one kept
// may describe an older state, which the next reader of the newer one
// replaces.
std::vector<JsonPiece> StatePieces::items(const StatusSnapshot& snapshot) {
  const std::size_t count = snapshot.items.size();
  std::vector<JsonPiece> texts(count);
  std::vector<std::size_t> missing;
  {
    const std::lock_guard lock(mutex_);
    if (items_.size() < count) items_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!snapshot.items[i]) continue;
      if (items_[i].item == snapshot.items[i])
        texts[i] = items_[i].text;
      else
        missing.push_back(i);
    }
  }
  for (const std::size_t i : missing)
    texts[i] = std::make_shared<const std::string>(item_json(*snapshot.items[i], i));
  if (!missing.empty()) {
    const std::lock_guard lock(mutex_);
    for (const std::size_t i : missing) items_[i] = {snapshot.items[i], texts[i]};
  }
  return texts;
}

JsonPiece StatePieces::item(std::size_t index, const ItemSnapshotPtr& item) {
  if (!item) return nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (index < items_.size() && items_[index].item == item) return items_[index].text;
  }
  JsonPiece text = std::make_shared<const std::string>(item_json(*item, index));
  keep(index, item, text);
  return text;
}

JsonPiece StatePieces::event_list(const std::vector<EventPtr>& events) {
  {
    const std::lock_guard lock(mutex_);
    if (list_ && listed_ == events) return list_;
  }
  JsonPiece text = std::make_shared<const std::string>(event_list_json(events));
  const std::lock_guard lock(mutex_);
  listed_ = events;
  list_ = text;
  return text;
}

void StatePieces::keep(std::size_t index, const ItemSnapshotPtr& item, const JsonPiece& text) {
  const std::lock_guard lock(mutex_);
  if (items_.size() <= index) items_.resize(index + 1);
  items_[index] = {item, text};
}

}  // namespace fuelcard::watch::serve
