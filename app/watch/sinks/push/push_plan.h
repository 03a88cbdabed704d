// When a push target is sent a message and what the message says. A
// target's triggers pick messages out of the engine's events; the events of
// one check give at most one push (within one batch the later, more specific
// event's message wins). Per item at most one push goes out per cooldown:
// what comes meanwhile is held, the latest replacing the earlier, and sent
// when the cooldown ends as one message with the item's latest state and how
// often it changed meanwhile. Texts are made safe (utf8::safe) and short.
//
// Threading: a PushPlan is a plain value; one thread uses it at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/event.h"
#include "sinks/push/push_target.h"

namespace fuelcard::watch {

using PushTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t max_push_text_characters = 200;

struct PushMessage {
  std::string title;  // the item's name ("油卡"); at most 200 characters
  // "in stock: 37", "out of stock", "HTTP 503 for 3 checks", "answers again: 12",
  // "in stock: 3 (changed 5 times in 60 s)"; at most 200 characters
  std::string text;
  // What it tells of: "in_stock", "change", "below", "failure", "recovery", "test".
  std::string event;
  EventPtr check;  // an event of the check it tells of; none for a test message
};

// An event and when it was handed to the sink, on the sink's clock.
struct StampedEvent {
  EventPtr event;
  PushTime at;
};

// What a target remembers of each item between events.
struct PushItemState {
  std::optional<PushTime> last_sent;
  std::optional<PushMessage> held;  // waits for the cooldown to end
  int changes_since_sent = 0;
  EventPtr latest;                      // the item's latest event seen
  std::optional<long long> last_stock;  // the latest stock an answer gave
  // The check the item's last message (sent, held or being planned) tells of.
  std::optional<std::chrono::system_clock::time_point> last_check;
};

struct PushPlan {
  std::map<std::size_t, PushItemState> items;  // by Event::item_index
};

// The text of a check's state: "in stock: 37" (at least the event's
// threshold), "stock: 2" (below it), "out of stock" (0 or less), "figure: abc",
// "answer without a figure", "HTTP 503", "no answer (timeout)".
std::string push_state_text(const Event& event);

// The messages to send now for `events`, in order. Before each event, any
// held message whose cooldown has ended by the event's stamp goes first.
// `check` events and events of items the rules leave out change nothing.
std::vector<PushMessage> plan_push_events(PushPlan& plan, const PushRules& rules,
                                          std::span<const StampedEvent> events);

// The held messages whose cooldown has ended by `now`, as sent at `now`.
std::vector<PushMessage> take_due_pushes(PushPlan& plan, const PushRules& rules, PushTime now);

// Every held message, cooldown or not (the sink is stopping).
std::vector<PushMessage> take_held_pushes(PushPlan& plan, PushTime now);

// When the first held message's cooldown ends; none when none is held.
std::optional<PushTime> next_push_due(const PushPlan& plan, const PushRules& rules);

std::size_t held_push_count(const PushPlan& plan);

// The message push_test sends.
PushMessage push_test_message();

}  // namespace fuelcard::watch
