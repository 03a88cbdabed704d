// The pieces of the live page's JSON that outlast one answer. Each item's
// object is made once for each state of it the engine publishes, and shared
// by the state answers, the snapshot events and the stream's events; the
// items joined into the board's text are kept too, and an answer after a
// few checks copies the unchanged runs of them and makes only the items
// those checks published; the page's event list is made once for each
// change to it. A thousand items checked once a second change a few at a
// time between two answers of a page asking 200 times a second.
//
// Threading: every member may be called from any thread at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/event.h"
#include "engine/status_snapshot.h"
#include "serve/state_json.h"

namespace fuelcard::watch::serve {

class StatePieces {
 public:
  // board_text of the board as it is now, without the items' last checks.
  BoardText board_text(const SnapshotBoard& board);
  // item_json of the item published at `index`; null for a null item.
  JsonPiece item(std::size_t index, const ItemSnapshotPtr& item);
  // event_list_json of `events`.
  JsonPiece event_list(const std::vector<EventPtr>& events);

 private:
  // A piece and what it was made of, held so that no other state can take
  // its address.
  struct MadeItem {
    ItemSnapshotPtr item;
    JsonPiece text;
  };
  void keep(std::size_t index, const ItemSnapshotPtr& item, const JsonPiece& text);
  // The joined items again: the changed_ items from their pieces, the runs
  // between them copied from the text before.
  void rejoin();
  void append_item(std::string& text, std::size_t index);
  // Items [begin, end), none of them changed.
  void append_unchanged(std::string& text, std::size_t begin, std::size_t end);

  std::mutex mutex_;
  std::vector<MadeItem> items_;  // by index
  std::vector<EventPtr> listed_;
  JsonPiece list_;

  // The board's text; under its own lock, so that one answer's joining
  // never holds up the streams' pieces.
  std::mutex board_mutex_;
  StatusSnapshot board_;  // as the text shows it
  std::vector<ItemState> states_;
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;  // 0 for a null item
  };
  std::vector<Span> spans_;  // of each item in joined_
  JsonPiece joined_;
  // Joined texts no answer holds any more, to be written over by the next
  // joining rather than 400 KB taken from the heap (and its pages from the
  // kernel) every answer. A text goes back when its last holder lets go,
  // which may be after this is gone.
  struct FreeTexts {
    std::mutex mutex;
    std::vector<std::unique_ptr<std::string>> texts;
  };
  std::shared_ptr<FreeTexts> free_texts_ = std::make_shared<FreeTexts>();
  std::unique_ptr<std::string> take_free_text();
  JsonPiece share(std::unique_ptr<std::string> text);
  std::vector<std::size_t> changed_;  // since the last joining, ascending
};

}  // namespace fuelcard::watch::serve
