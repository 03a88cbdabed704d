#include "serve/state_pieces.h"

#include <memory>

namespace fuelcard::watch::serve {

BoardText StatePieces::board_text(const SnapshotBoard& board) {
  const std::lock_guard lock(board_mutex_);
  changed_.clear();
  // The first time, every item the board holds is new to the empty copy.
  board.update(board_, changed_);
  const std::size_t count = board_.items.size();
  spans_.resize(count);
  states_.resize(count, ItemState::unchecked);
  for (const std::size_t i : changed_)
    if (board_.items[i]) states_[i] = item_state(*board_.items[i]);
  if (!changed_.empty() || !joined_) rejoin();
  BoardText text{board_.started, board_.last_event_id, board_.running, {}, joined_};
  for (std::size_t i = 0; i < count; ++i)
    if (board_.items[i]) count_state(text.counts, states_[i]);
  return text;
}

void StatePieces::rejoin() {
  std::unique_ptr<std::string> text = take_free_text();
  text->clear();
  text->reserve(joined_ ? joined_->size() : 0);
  std::size_t next = 0;  // the first item not yet in the text
  for (const std::size_t i : changed_) {
    append_unchanged(*text, next, i);
    append_item(*text, i);
    next = i + 1;
  }
  append_unchanged(*text, next, board_.items.size());
  joined_ = share(std::move(text));
}

void StatePieces::append_item(std::string& text, std::size_t index) {
  const JsonPiece made = item(index, board_.items[index]);
  spans_[index] = {};
  if (!made) return;
  if (!text.empty()) text.push_back(',');
  spans_[index] = {text.size(), made->size()};
  text += *made;
}

void StatePieces::append_unchanged(std::string& text, std::size_t begin, std::size_t end) {
  // They lie in the text before as they are, commas between them included:
  // one copy for the lot, from the first one there to the last.
  std::size_t first = end;
  std::size_t last = end;
  for (std::size_t i = begin; i < end; ++i) {
    if (spans_[i].size == 0) continue;
    if (first == end) first = i;
    last = i;
  }
  if (first == end) return;
  if (!text.empty()) text.push_back(',');
  const std::size_t from = spans_[first].offset;
  const std::size_t to = spans_[last].offset + spans_[last].size;
  const std::size_t offset = text.size();
  text.append(*joined_, from, to - from);
  for (std::size_t i = first; i <= last; ++i)
    if (spans_[i].size != 0) spans_[i].offset = spans_[i].offset - from + offset;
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
