#include "serve/state_json.h"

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

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(utf8::safe(*text)) : Json(nullptr);
}

Json optional_number(const std::optional<long long>& number) {
  return number ? Json(*number) : Json(nullptr);
}

Json optional_time(const std::optional<std::chrono::system_clock::time_point>& time) {
  return time ? Json(local_rfc3339(*time)) : Json(nullptr);
}

Json item_object(const ItemSnapshot& item, std::size_t index) {
  Json object;
  object["index"] = index;
  object["item"] = utf8::safe(item.item.name);
  object["product"] = utf8::safe(item.item.product);
  object["inventory"] = utf8::safe(item.item.inventory);
  object["state"] = std::string(item_state_name(item_state(item)));
  object["time"] = optional_time(item.last_check);
  object["outcome"] = item.outcome ? Json(std::string(outcome_name(*item.outcome))) : Json(nullptr);
  object["figure"] = optional_text(item.figure);
  object["stock"] = optional_number(item.stock);
  object["status"] = item.status;
  object["latency_ms"] = item.latency.count();
  object["reason"] = utf8::safe(item.reason);
  object["in_stock"] = item.in_stock;
  object["last_change"] = optional_time(item.last_change);
  object["checks"] = item.checks;
  object["failures"] = item.failures;
  object["failures_in_row"] = item.failures_in_row;
  object["last_error"] = utf8::safe(item.last_error);
  object["last_error_time"] = optional_time(item.last_error_time);
  // Two arrays rather than an object a check: a thousand items stay cheap.
  Json stocks = Json::array();
  Json outcomes = Json::array();
  for (const RecentCheck& check : item.recent) {
    stocks.push_back(optional_number(check.stock));
    outcomes.push_back(std::string(outcome_name(check.outcome)));
  }
  object["recent"] = {{"stock", std::move(stocks)}, {"outcome", std::move(outcomes)}};
  return object;
}

Json event_object(const Event& event) {
  Json object;
  object["id"] = event.id;
  object["kind"] = std::string(event_kind_name(event.kind));
  object["index"] = event.item_index;
  object["time"] = utf8::safe(event.time_text);
  object["item"] = utf8::safe(event.item.name);
  object["product"] = utf8::safe(event.item.product);
  object["inventory"] = utf8::safe(event.item.inventory);
  object["outcome"] = std::string(outcome_name(event.outcome));
  object["figure"] = optional_text(event.figure);
  object["stock"] = optional_number(event.stock);
  object["previous"] = optional_text(event.previous_figure);
  object["previous_outcome"] = event.previous_outcome
                                   ? Json(std::string(outcome_name(*event.previous_outcome)))
                                   : Json(nullptr);
  object["previous_stock"] = optional_number(event.previous_stock);
  object["status"] = event.status;
  object["latency_ms"] = event.latency.count();
  object["reason"] = utf8::safe(event.reason);
  object["failures_in_row"] = event.failures_in_row;
  object["in_stock_at"] = event.in_stock_at;
  return object;
}

std::string dumped(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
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

StateCounts count_states(const StatusSnapshot& snapshot) {
  StateCounts counts;
  for (const ItemSnapshotPtr& item : snapshot.items) {
    if (!item) continue;
    switch (item_state(*item)) {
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
  return counts;
}

std::string local_rfc3339(std::chrono::system_clock::time_point time) {
  return rfc3339_time(LocalTime{time, utc_offset_minutes(time)});
}

std::string state_json(const StatusSnapshot& snapshot, const std::vector<EventPtr>& events,
                       std::string_view version, std::chrono::system_clock::time_point now) {
  const StateCounts counts = count_states(snapshot);
  Json state;
  state["version"] = std::string(version);
  state["started"] = local_rfc3339(snapshot.started);
  state["now"] = local_rfc3339(now);
  state["running"] = snapshot.running;
  state["last_event_id"] = snapshot.last_event_id;
  state["counts"] = {{"in_stock", counts.in_stock},
                     {"out_of_stock", counts.out_of_stock},
                     {"failing", counts.failing},
                     {"unchecked", counts.unchecked}};
  Json items = Json::array();
  for (std::size_t i = 0; i < snapshot.items.size(); ++i)
    if (snapshot.items[i]) items.push_back(item_object(*snapshot.items[i], i));
  state["items"] = std::move(items);
  Json list = Json::array();
  for (const EventPtr& event : events)
    if (event) list.push_back(event_object(*event));
  state["events"] = std::move(list);
  return dumped(state);
}

std::string event_json(const Event& event, const ItemSnapshot* item) {
  Json object = event_object(event);
  object["state"] = item != nullptr ? item_object(*item, event.item_index) : Json(nullptr);
  return dumped(object);
}

}  // namespace fuelcard::watch::serve
