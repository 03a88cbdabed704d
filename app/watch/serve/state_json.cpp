#include "serve/state_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "monitor/watch_record.h"
#include "utf8/utf8.h"

namespace fuelcard::watch::serve {
namespace {

using Json = nlohmann::ordered_json;

// The offset from UTC in effect at `time` in the process's time zone.
int utc_offset_minutes(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
  gmtime_s(&utc, &seconds);
#else
  localtime_r(&seconds, &local);
  gmtime_r(&seconds, &utc);
#endif
  // The two broken-down times differ by the offset; days wrap at year ends.
  int day_difference = local.tm_yday - utc.tm_yday;
  if (day_difference > 1) day_difference = -1;
  if (day_difference < -1) day_difference = 1;
  return day_difference * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 +
         (local.tm_min - utc.tm_min);
}

// Appends JSON to a string as it goes, without building a document first: a
// thousand items with their recent checks are some 150,000 values, which as
// a document cost far more to make and free than to write. Strings go
// through the JSON library's own serializer (its escaping, bad bytes
// replaced); names are this file's own identifiers. A comma goes before
// every member or element but the first, known from the last character
// written: only an opening bracket ends in '{' or '['.
class JsonText {
 public:
  explicit JsonText(std::string& out)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                    Json::error_handler_t::replace) {}

  void open_object() { element('{'); }
  void open_array() { element('['); }
  void close_object() { out_.push_back('}'); }
  void close_array() { out_.push_back(']'); }
  // `name` opens a member; its value follows.
  void name(std::string_view name) {
    separate();
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  void value(std::string_view text) {
    element_start();
    scratch_.get_ref<std::string&>().assign(text);
    serializer_.dump(scratch_, false, false, 0);
  }
  // One of this program's own names (an outcome, a state): nothing to
  // escape, so not through the serializer.
  void identifier(std::string_view name) {
    element_start();
    out_.push_back('"');
    out_.append(name);
    out_.push_back('"');
  }
  void value(long long number) { digits(number); }
  void value(std::uint64_t number) { digits(number); }
  void value(int number) { value(static_cast<long long>(number)); }
  void value(bool truth) {
    element_start();
    out_.append(truth ? "true" : "false");
  }
  void null() {
    element_start();
    out_.append("null");
  }
  // Text already made by this file (an item's object) as the next value.
  void raw(std::string_view json) {
    element_start();
    out_.append(json);
  }

 private:
  void separate() {
    if (!out_.empty() && out_.back() != '{' && out_.back() != '[') out_.push_back(',');
  }
  // A value right after a name takes no comma; an array's element may.
  void element_start() {
    if (!out_.empty() && out_.back() != ':') separate();
  }
  void element(char bracket) {
    element_start();
    out_.push_back(bracket);
  }
  template <typename Number>
  void digits(Number number) {
    element_start();
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, number).ptr;
    out_.append(text, end);
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
  Json scratch_ = std::string();
};

void safe_text(JsonText& json, std::string_view text) { json.value(utf8::safe(text)); }

void optional_text(JsonText& json, const std::optional<std::string>& text) {
  if (text)
    safe_text(json, *text);
  else
    json.null();
}

void optional_number(JsonText& json, const std::optional<long long>& number) {
  if (number)
    json.value(*number);
  else
    json.null();
}

void optional_time(JsonText& json,
                   const std::optional<std::chrono::system_clock::time_point>& time) {
  if (time)
    json.value(local_rfc3339(*time));
  else
    json.null();
}

void optional_outcome(JsonText& json, const std::optional<Outcome>& outcome) {
  if (outcome)
    json.identifier(outcome_name(*outcome));
  else
    json.null();
}

// The item's name, product and inventory, as an item's object and an event
// both hold them.
void write_watch_item(JsonText& json, const WatchItem& item) {
  json.name("item");
  safe_text(json, item.name);
  json.name("product");
  safe_text(json, item.product);
  json.name("inventory");
  safe_text(json, item.inventory);
}

// How the shop answered a check, as an item's object and an event both hold it.
void write_answer(JsonText& json, int status, std::chrono::milliseconds latency,
                  std::string_view reason) {
  json.name("status");
  json.value(status);
  json.name("latency_ms");
  json.value(static_cast<long long>(latency.count()));
  json.name("reason");
  safe_text(json, reason);
}

// Two arrays rather than an object a check: a thousand items stay cheap.
void write_recent(JsonText& json, const ItemSnapshot& item) {
  json.name("recent");
  json.open_object();
  json.name("stock");
  json.open_array();
  for (const RecentCheck& check : item.recent) optional_number(json, check.stock);
  json.close_array();
  json.name("outcome");
  json.open_array();
  for (const RecentCheck& check : item.recent) json.identifier(outcome_name(check.outcome));
  json.close_array();
  json.close_object();
}

void write_item(JsonText& json, const ItemSnapshot& item, std::size_t index, RecentChecks recent) {
  json.open_object();
  json.name("index");
  json.value(static_cast<std::uint64_t>(index));
  write_watch_item(json, item.item);
  json.name("state");
  json.identifier(item_state_name(item_state(item)));
  json.name("time");
  optional_time(json, item.last_check);
  json.name("outcome");
  optional_outcome(json, item.outcome);
  json.name("figure");
  optional_text(json, item.figure);
  json.name("stock");
  optional_number(json, item.stock);
  write_answer(json, item.status, item.latency, item.reason);
  json.name("in_stock");
  json.value(item.in_stock);
  json.name("last_change");
  optional_time(json, item.last_change);
  json.name("checks");
  json.value(item.checks);
  json.name("failures");
  json.value(item.failures);
  json.name("failures_in_row");
  json.value(item.failures_in_row);
  json.name("last_error");
  safe_text(json, item.last_error);
  json.name("last_error_time");
  optional_time(json, item.last_error_time);
  if (recent == RecentChecks::included) write_recent(json, item);
  json.close_object();
}

// The event's members, without the closing brace.
void write_event_members(JsonText& json, const Event& event) {
  json.open_object();
  json.name("id");
  json.value(event.id);
  json.name("kind");
  json.identifier(event_kind_name(event.kind));
  json.name("index");
  json.value(static_cast<std::uint64_t>(event.item_index));
  json.name("time");
  safe_text(json, event.time_text);
  write_watch_item(json, event.item);
  json.name("outcome");
  json.identifier(outcome_name(event.outcome));
  json.name("figure");
  optional_text(json, event.figure);
  json.name("stock");
  optional_number(json, event.stock);
  json.name("previous");
  optional_text(json, event.previous_figure);
  json.name("previous_outcome");
  optional_outcome(json, event.previous_outcome);
  json.name("previous_stock");
  optional_number(json, event.previous_stock);
  write_answer(json, event.status, event.latency, event.reason);
  json.name("failures_in_row");
  json.value(event.failures_in_row);
  json.name("in_stock_at");
  json.value(event.in_stock_at);
}

}  // namespace

std::string_view item_state_name(ItemState state) {
  switch (state) {
    case ItemState::unchecked:
      return "unchecked";
    case ItemState::in_stock:
      return "in_stock";
    case ItemState::out_of_stock:
      return "out_of_stock";
    case ItemState::failing:
      return "failing";
  }
  return "unchecked";
}

ItemState item_state(const ItemSnapshot& item) {
  if (!item.outcome) return ItemState::unchecked;
  if (is_failure(*item.outcome)) return ItemState::failing;
  return item.in_stock ? ItemState::in_stock : ItemState::out_of_stock;
}

void count_state(StateCounts& counts, ItemState state) {
  switch (state) {
    case ItemState::unchecked:
      ++counts.unchecked;
      break;
    case ItemState::in_stock:
      ++counts.in_stock;
      break;
    case ItemState::out_of_stock:
      ++counts.out_of_stock;
      break;
    case ItemState::failing:
      ++counts.failing;
      break;
  }
}

StateCounts count_states(const StatusSnapshot& snapshot) {
  StateCounts counts;
  for (const ItemSnapshotPtr& item : snapshot.items)
    if (item) count_state(counts, item_state(*item));
  return counts;
}

std::string local_rfc3339(std::chrono::system_clock::time_point time) {
  return rfc3339_time(LocalTime{time, utc_offset_minutes(time)});
}

std::string item_json(const ItemSnapshot& item, std::size_t index, RecentChecks recent) {
  std::string text;
  text.reserve(512 + (recent == RecentChecks::included ? item.recent.size() * 16 : 0));
  JsonText json(text);
  write_item(json, item, index, recent);
  return text;
}

std::string event_list_json(const std::vector<EventPtr>& events) {
  std::string text;
  JsonText json(text);
  json.open_array();
  for (const EventPtr& event : events) {
    if (!event) continue;
    write_event_members(json, *event);
    json.close_object();
  }
  json.close_array();
  return text;
}

BoardText board_text(const StatusSnapshot& snapshot, RecentChecks recent) {
  BoardText board{snapshot.started, snapshot.last_event_id, snapshot.running,
                  count_states(snapshot), nullptr};
  std::string items;
  JsonText json(items);  // puts the comma between each two
  for (std::size_t i = 0; i < snapshot.items.size(); ++i)
    if (snapshot.items[i]) write_item(json, *snapshot.items[i], i, recent);
  board.items = std::make_shared<const std::string>(std::move(items));
  return board;
}

StateText state_text(const BoardText& board, std::string_view event_list, std::string_view version,
                     std::chrono::system_clock::time_point now) {
  StateText state;
  JsonText json(state.head);
  json.open_object();
  json.name("version");
  json.value(version);
  json.name("started");
  json.value(local_rfc3339(board.started));
  json.name("now");
  json.value(local_rfc3339(now));
  json.name("running");
  json.value(board.running);
  json.name("last_event_id");
  json.value(board.last_event_id);
  json.name("counts");
  json.open_object();
  json.name("in_stock");
  json.value(board.counts.in_stock);
  json.name("out_of_stock");
  json.value(board.counts.out_of_stock);
  json.name("failing");
  json.value(board.counts.failing);
  json.name("unchecked");
  json.value(board.counts.unchecked);
  json.close_object();
  json.name("items");
  json.open_array();
  state.items = board.items;
  state.tail.reserve(event_list.size() + 16);
  state.tail.append("],\"events\":").append(event_list).append("}");
  return state;
}

namespace {

std::array<std::string_view, 3> parts_of(const StateText& text) {
  return {text.head, *text.items, text.tail};
}

}  // namespace

std::size_t text_size(const StateText& text) {
  std::size_t size = 0;
  for (const std::string_view part : parts_of(text)) size += part.size();
  return size;
}

std::string_view text_from(const StateText& text, std::size_t offset) {
  for (const std::string_view part : parts_of(text)) {
    if (offset < part.size()) return part.substr(offset);
    offset -= part.size();
  }
  return {};
}

std::string whole_text(const StateText& text) {
  std::string whole;
  whole.reserve(text_size(text));
  for (const std::string_view part : parts_of(text)) whole += part;
  return whole;
}

std::string state_json(const StatusSnapshot& snapshot, const std::vector<EventPtr>& events,
                       std::string_view version, std::chrono::system_clock::time_point now,
                       RecentChecks recent) {
  return whole_text(
      state_text(board_text(snapshot, recent), event_list_json(events), version, now));
}

std::string event_json(const Event& event, const JsonPiece& item_text) {
  std::string text;
  text.reserve(512 + (item_text ? item_text->size() : 0));
  JsonText json(text);
  write_event_members(json, event);
  json.name("state");
  if (item_text)
    json.raw(*item_text);
  else
    json.null();
  json.close_object();
  return text;
}

std::string event_json(const Event& event, const ItemSnapshot* item) {
  return event_json(event, item != nullptr ? std::make_shared<const std::string>(
                                                 item_json(*item, event.item_index))
                                           : JsonPiece());
}

}  // namespace fuelcard::watch::serve
