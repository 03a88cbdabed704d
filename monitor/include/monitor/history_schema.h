// The names a history line is written and read with: its fields and the kinds
// of record besides a check's (the outcomes by name: outcome_named in check.h). The watcher's lines
// (json_line, session_line) and the chart's reader both spell them from here,
// so the two cannot drift apart.
//
// Threading: constants and a pure function; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "monitor/check.h"

namespace fuelcard {

namespace history_field {
inline constexpr std::string_view time = "time";  // RFC 3339, local offset, milliseconds
inline constexpr std::string_view item = "item";  // the item's name
inline constexpr std::string_view product = "product";
inline constexpr std::string_view inventory = "inventory";
inline constexpr std::string_view outcome = "outcome";  // outcome_name of the check
inline constexpr std::string_view figure = "figure";
inline constexpr std::string_view stock = "stock";
inline constexpr std::string_view previous = "previous";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view latency_ms = "latency_ms";
// Why there was no answer (failure_reason_name); null for every other outcome.
inline constexpr std::string_view reason = "reason";
// true on the lines of an item checked without any certificate check; absent otherwise.
inline constexpr std::string_view insecure = "insecure";
// Present only on lines that are not a check's: their kind (history_record).
inline constexpr std::string_view record = "record";
// A session line's items: objects with item, product and inventory.
inline constexpr std::string_view items = "items";
}  // namespace history_field

// The values of history_field::record.
namespace history_record {
inline constexpr std::string_view start = "start";  // a watcher began watching the items
inline constexpr std::string_view stop = "stop";    // it stopped watching them
}  // namespace history_record

}  // namespace fuelcard
