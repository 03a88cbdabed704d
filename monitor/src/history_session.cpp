// The start and stop lines of a watcher's history file.
#include "monitor/history_session.h"

#include <nlohmann/json.hpp>

#include "monitor/history_schema.h"

namespace fuelcard {

std::string session_line(SessionEdge edge, const LocalTime& time,
                         std::span<const WatchItem> items) {
  nlohmann::ordered_json line;
  line[history_field::record] =
      edge == SessionEdge::start ? history_record::start : history_record::stop;
  line[history_field::time] = rfc3339_time(time);
  nlohmann::ordered_json& listed = line[history_field::items] = nlohmann::ordered_json::array();
  for (const WatchItem& item : items) {
    nlohmann::ordered_json entry;
    entry[history_field::item] = item.name;
    entry[history_field::product] = item.product;
    entry[history_field::inventory] = item.inventory;
    listed.push_back(std::move(entry));
  }
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace fuelcard
