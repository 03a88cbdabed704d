// The pieces of the live page's JSON that outlast one answer. Each item's
// object is made once for each state of it the engine publishes, and shared
// by the state answers, the snapshot events and the stream's events; the
// page's event list is made once for each change to it. A thousand items
// checked once a second change about as often as the state is asked for, so
// a piece a change rather than one text for the whole board.
//
// Threading: every member may be called from any thread at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "engine/event.h"
#include "engine/status_snapshot.h"
#include "serve/state_json.h"

namespace fuelcard::watch::serve {

class StatePieces {
 public:
  // item_json of each item of the snapshot, in its order (null for a null item).
  std::vector<JsonPiece> items(const StatusSnapshot& snapshot);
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

  std::mutex mutex_;
  std::vector<MadeItem> items_;  // by index
  std::vector<EventPtr> listed_;
  JsonPiece list_;
};

}  // namespace fuelcard::watch::serve
