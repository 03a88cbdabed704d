#include "serve/state_pieces.h"

#include <memory>

namespace fuelcard::watch::serve {

BoardText StatePieces::board_text(const SnapshotBoard& board) {
  const std::lock_guard lock(board_mutex_);
  changed_.clear();
  board.update(board_, changed_);
  const std::size_t count = board_.items.size();
  if (!joined_ || spans_.size() != count) {
    changed_.resize(count);
    for (std::size_t i = 0; i < count; ++i) changed_[i] = i;
    spans_.assign(count, {});
    states_.assign(count, ItemState::unchecked);
  }
  if (!changed_.empty()) {
    std::vector<bool> changed(count, false);
    for (const std::size_t i : changed_) {
      changed[i] = true;
      if (board_.items[i]) states_[i] = item_state(*board_.items[i]);
    }
    rejoin(changed);
  }
  BoardText text{board_.started, board_.last_event_id, board_.running, {}, joined_};
  for (std::size_t i = 0; i < count; ++i)
    if (board_.items[i]) count_state(text.counts, states_[i]);
  return text;
}

void StatePieces::rejoin(const std::vector<bool>& changed) {
  const std::size_t count = board_.items.size();
  std::vector<JsonPiece> made(count);
  std::size_t size = joined_ ? joined_->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!changed[i]) continue;
    made[i] = item(i, board_.items[i]);
    size = size - spans_[i].size + (made[i] ? made[i]->size() + 1 : 0);
  }
  std::unique_ptr<std::string> into = take_free_text();
  std::string& text = *into;
  text.clear();
  text.reserve(size + 1);
  const auto append = [&text](std::string_view bytes) {
    if (!text.empty()) text.push_back(',');
    text += bytes;
  };
  for (std::size_t i = 0; i < count;) {
    if (changed[i]) {
      spans_[i] = {};
      if (made[i]) {
        spans_[i] = {text.empty() ? 0 : text.size() + 1, made[i]->size()};
        append(*made[i]);
      }
      ++i;
      continue;
    }
    // A run of unchanged items lies in the text before as it is, commas
    // between them included: one copy for the lot.
    std::size_t end = i;
    std::size_t first = count;
    std::size_t last = count;
    for (; end < count && !changed[end]; ++end) {
      if (spans_[end].size == 0) continue;
      if (first == count) first = end;
      last = end;
    }
    if (first != count) {
      const std::size_t from = spans_[first].offset;
      const std::size_t to = spans_[last].offset + spans_[last].size;
      const std::size_t offset = text.empty() ? 0 : text.size() + 1;
      append(std::string_view(*joined_).substr(from, to - from));
      for (std::size_t j = first; j <= last; ++j)
        if (spans_[j].size != 0) spans_[j].offset = spans_[j].offset - from + offset;
    }
    i = end;
  }
  joined_ = share(std::move(into));
}

std::unique_ptr<std::string> StatePieces::take_free_text() {
  const std::lock_guard lock(free_texts_->mutex);
  if (free_texts_->texts.empty()) return std::make_unique<std::string>();
  std::unique_ptr<std::string> text = std::move(free_texts_->texts.back());
  free_texts_->texts.pop_back();
  return text;
}

JsonPiece StatePieces::share(std::unique_ptr<std::string> text) {
  // A few are enough but for answers to slow readers, which let theirs go
  // with the answer.
  constexpr std::size_t texts_kept = 3;
  return JsonPiece(text.release(), [free = free_texts_](const std::string* shared) {
    std::unique_ptr<std::string> back(const_cast<std::string*>(shared));  // made non-const
    const std::lock_guard lock(free->mutex);
    if (free->texts.size() < texts_kept) free->texts.push_back(std::move(back));
  });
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
