// Picking pushes out of events, one per check, with the per-item cooldown.
#include "sinks/push/push_plan.h"

#include <algorithm>
#include <cstdio>

#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

using Kind = PushTrigger::Kind;

std::string shown(std::string_view text, std::size_t characters = max_push_text_characters) {
  return utf8::shorten_to_characters(utf8::safe(text), characters);
}

std::string item_title(const WatchItem& item) {
  return shown(item.name.empty() ? item.product + ":" + item.inventory : item.name);
}

bool rules_take(const PushRules& rules, const Event& event) {
  if (event.kind == EventKind::check) return false;
  return rules.items.empty() ||
         std::find(rules.items.begin(), rules.items.end(), event.item.name) != rules.items.end();
}

bool has_trigger(const PushRules& rules, Kind kind) {
  return std::any_of(rules.triggers.begin(), rules.triggers.end(),
                     [&](const PushTrigger& t) { return t.kind == kind; });
}

// The shortest failure run any trigger pushes for: a recovery from a run at
// least that long was pushed as a failure, so it gets its own message.
std::optional<long long> shortest_failure_run(const PushRules& rules) {
  std::optional<long long> shortest;
  for (const PushTrigger& t : rules.triggers) {
    if (t.kind == Kind::failure && (!shortest || t.value < *shortest)) shortest = t.value;
  }
  return shortest;
}

std::string checks_text(long long count) {
  return count == 1 ? "1 check" : std::to_string(count) + " checks";
}

PushMessage message_for(const EventPtr& event, std::string_view event_name, std::string_view text) {
  return PushMessage{item_title(event->item), shown(text), std::string(event_name), event};
}

// The message the event calls for, the most specific trigger first; `last_stock`
// is the item's stock before this event.
std::optional<PushMessage> triggered(const PushRules& rules, const EventPtr& pointer,
                                     std::optional<long long> last_stock) {
  const Event& event = *pointer;
  switch (event.kind) {
    case EventKind::failure:
      for (const PushTrigger& t : rules.triggers) {
        if (t.kind == Kind::failure && t.value == event.failures_in_row) {
          return message_for(pointer, "failure",
                             push_state_text(event) + " for " + checks_text(t.value));
        }
      }
      return std::nullopt;
    case EventKind::recovery: {
      const auto shortest = shortest_failure_run(rules);
      if (!shortest || event.failures_in_row < *shortest) return std::nullopt;
      const std::string answer = event.stock  ? std::to_string(*event.stock)
                                 : event.figure ? *event.figure
                                                : push_state_text(event);
      return message_for(pointer, "recovery", "answers again: " + answer);
    }
    case EventKind::in_stock:
      if (!has_trigger(rules, Kind::in_stock)) return std::nullopt;
      return message_for(pointer, "in_stock",
                         event.stock ? "in stock: " + std::to_string(*event.stock)
                                     : push_state_text(event));
    case EventKind::change: {
      // Of several thresholds crossed at once, the lowest tells most.
      std::optional<long long> crossed;
      for (const PushTrigger& t : rules.triggers) {
        if (t.kind == Kind::below && event.stock && *event.stock < t.value && last_stock &&
            *last_stock >= t.value && (!crossed || t.value < *crossed)) {
          crossed = t.value;
        }
      }
      if (crossed) {
        return message_for(pointer, "below",
                           push_state_text(event) + " (below " + std::to_string(*crossed) + ")");
      }
      if (has_trigger(rules, Kind::change)) {
        return message_for(pointer, "change", push_state_text(event));
      }
      return std::nullopt;
    }
    case EventKind::check:
    case EventKind::out_of_stock:
      return std::nullopt;
  }
  return std::nullopt;
}

// "60 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(span.count()) / 1000.0);
  return text;
}

// The held message as it goes out at `at`: the item's latest state and how
// often the item changed since its last push.
PushMessage coalesced(PushItemState& item, PushTime at) {
  PushMessage message = std::move(*item.held);
  item.held.reset();
  std::string text = message.text;
  if (item.latest && (!message.check || item.latest->time != message.check->time)) {
    text = shown(push_state_text(*item.latest));
    message.check = item.latest;
  }
  std::string suffix;
  if (item.changes_since_sent > 0) {
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(at - item.last_sent.value_or(at));
    suffix = " (changed " +
             (item.changes_since_sent == 1 ? std::string("once")
                                           : std::to_string(item.changes_since_sent) + " times") +
             " in " + seconds_text(since) + ")";
  }
  message.text = utf8::shorten_to_characters(text, max_push_text_characters - suffix.size()) + suffix;
  item.last_sent = at;
  item.changes_since_sent = 0;
  return message;
}

bool is_due(const PushItemState& item, const PushRules& rules, PushTime now) {
  return item.held && (!item.last_sent || now >= *item.last_sent + rules.cooldown);
}

}  // namespace

std::string push_state_text(const Event& event) {
  switch (event.outcome) {
    case Outcome::stock: {
      const long long stock = event.stock.value_or(0);
      if (stock <= 0) return "out of stock";
      if (stock >= event.in_stock_at) return "in stock: " + std::to_string(stock);
      return "stock: " + std::to_string(stock);
    }
    case Outcome::figure: return "figure: " + event.figure.value_or("");
    case Outcome::no_figure: return "answer without a figure";
    case Outcome::http_error: return "HTTP " + std::to_string(event.status);
    case Outcome::no_answer:
      return event.reason.empty() ? std::string("no answer") : "no answer (" + event.reason + ")";
  }
  return "no answer";
}

std::vector<PushMessage> plan_push_events(PushPlan& plan, const PushRules& rules,
                                          std::span<const StampedEvent> events) {
  std::vector<PushMessage> out;
  std::map<std::size_t, std::size_t> planned;  // item index -> its message in `out`
  for (const StampedEvent& stamped : events) {
    for (auto& [index, item] : plan.items) {
      if (is_due(item, rules, stamped.at)) {
        planned[index] = out.size();
        out.push_back(coalesced(item, stamped.at));
      }
    }
    const Event& event = *stamped.event;
    if (!rules_take(rules, event)) continue;
    PushItemState& item = plan.items[event.item_index];
    const std::optional<long long> stock_before = item.last_stock;
    item.latest = stamped.event;
    if (event.stock) item.last_stock = event.stock;
    if (event.kind == EventKind::change) ++item.changes_since_sent;

    std::optional<PushMessage> message = triggered(rules, stamped.event, stock_before);
    if (!message) continue;
    if (item.last_check == event.time) {
      // Another event of a check already told of: a later one knows more.
      const auto at = planned.find(event.item_index);
      if (at != planned.end() && out[at->second].check &&
          out[at->second].check->time == event.time) {
        out[at->second] = std::move(*message);
      } else if (item.held && item.held->check && item.held->check->time == event.time) {
        item.held = std::move(message);
      }
      continue;
    }
    item.last_check = event.time;
    if (!item.last_sent || stamped.at >= *item.last_sent + rules.cooldown) {
      item.last_sent = stamped.at;
      item.changes_since_sent = 0;
      item.held.reset();
      planned[event.item_index] = out.size();
      out.push_back(std::move(*message));
    } else {
      item.held = std::move(message);
    }
  }
  return out;
}

std::vector<PushMessage> take_due_pushes(PushPlan& plan, const PushRules& rules, PushTime now) {
  std::vector<PushMessage> out;
  for (auto& [index, item] : plan.items) {
    if (is_due(item, rules, now)) out.push_back(coalesced(item, now));
  }
  return out;
}

std::vector<PushMessage> take_held_pushes(PushPlan& plan, PushTime now) {
  std::vector<PushMessage> out;
  for (auto& [index, item] : plan.items) {
    if (item.held) out.push_back(coalesced(item, now));
  }
  return out;
}

std::optional<PushTime> next_push_due(const PushPlan& plan, const PushRules& rules) {
  std::optional<PushTime> first;
  for (const auto& [index, item] : plan.items) {
    if (!item.held) continue;
    const PushTime due = item.last_sent ? *item.last_sent + rules.cooldown : PushTime{};
    if (!first || due < *first) first = due;
  }
  return first;
}

std::size_t held_push_count(const PushPlan& plan) {
  return static_cast<std::size_t>(std::count_if(
      plan.items.begin(), plan.items.end(), [](const auto& entry) { return entry.second.held.has_value(); }));
}

PushMessage push_test_message() {
  return PushMessage{"fuelcard-watch", "test message: push alerts reach this target", "test",
                     nullptr};
}

}  // namespace fuelcard::watch
