// The live page's JSON: the state of every item (GET /api/v1/state and the
// stream's snapshot event) and one event of the stream, with the field names
// of the watcher's JSON lines (time, item, product, inventory, outcome,
// figure, stock, status, latency_ms, reason, ...). The shop's text passes
// utf8::safe first, so what a page shows cannot change how it is drawn.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/event.h"
#include "engine/status_snapshot.h"

namespace fuelcard::watch::serve {

// How the page and the header counts class an item.
enum class ItemState { unchecked, in_stock, out_of_stock, failing };
// "unchecked", "in_stock", "out_of_stock", "failing".
std::string_view item_state_name(ItemState state);
// Failing when its last check failed; else in or out of stock as the engine
// judged it; unchecked before its first check ended.
ItemState item_state(const ItemSnapshot& item);

struct StateCounts {
  int in_stock = 0;
  int out_of_stock = 0;
  int failing = 0;
  int unchecked = 0;
};
// Adds one item in `state` to the counts.
void count_state(StateCounts& counts, ItemState state);
StateCounts count_states(const StatusSnapshot& snapshot);

// RFC 3339 with the local offset and milliseconds, as the watcher's lines.
std::string local_rfc3339(std::chrono::system_clock::time_point time);

// Whether an item's object holds its last checks ("recent": {"stock": [...],
// "outcome": [...]}, oldest first). They are most of its size, and only the
// page's first look needs them: it adds each check event after that itself.
enum class RecentChecks { left_out, included };

// One item's object, as the state's "items" and an event's "state" hold it.
std::string item_json(const ItemSnapshot& item, std::size_t index,
                      RecentChecks recent = RecentChecks::left_out);

// The page's event list: an array of the events' objects, in the order given.
std::string event_list_json(const std::vector<EventPtr>& events);

// A piece of JSON made once and shared by the answers that hold it.
using JsonPiece = std::shared_ptr<const std::string>;

// What the state says of the board: its times, its newest event, the header
// counts, and the items' objects (item_json, in the board's order, a null
// item left out) one after another with a comma between each two.
struct BoardText {
  std::chrono::system_clock::time_point started;
  std::uint64_t last_event_id = 0;
  bool running = true;
  StateCounts counts;
  JsonPiece items;  // never null
};
// The board's text made afresh from a snapshot.
BoardText board_text(const StatusSnapshot& snapshot, RecentChecks recent);

// The state as the pieces it is sent from, so that a thousand items' objects
// go into the socket as they are kept rather than copied into one text an
// answer first: the head (up to the items' opening bracket), the items, and
// the tail (the event list and the closing brace).
//   {"version", "started", "now", "running", "last_event_id", "counts": {...},
//    "items": [item...], "events": [event...]}
struct StateText {
  std::string head;
  JsonPiece items;  // never null
  std::string tail;
};
// `event_list`: event_list_json of the page's event list, oldest first.
StateText state_text(const BoardText& board, std::string_view event_list, std::string_view version,
                     std::chrono::system_clock::time_point now);
// Its length in bytes.
std::size_t text_size(const StateText& text);
// Its bytes from `offset` to the end of the piece that holds that byte;
// empty at or past the end.
std::string_view text_from(const StateText& text, std::size_t offset);
// All its bytes in one text.
std::string whole_text(const StateText& text);

// The state made whole from a snapshot and the page's event list.
std::string state_json(const StatusSnapshot& snapshot, const std::vector<EventPtr>& events,
                       std::string_view version, std::chrono::system_clock::time_point now,
                       RecentChecks recent = RecentChecks::left_out);

// One event of the stream: the event's fields and, under "state", the item
// as the board shows it now (null when the board has no such item).
std::string event_json(const Event& event, const ItemSnapshot* item);
// The same with the item's object made before (item_json); null for none.
std::string event_json(const Event& event, const JsonPiece& item_text);

}  // namespace fuelcard::watch::serve
