// What the watcher reports about one check: whether it is a change, the
// JSON line (for --format jsonl and the history file) and the local times it
// is stamped with.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/check.h"

namespace fuelcard {

// A check is a change when its outcome, figure or status differs from the
// item's previous check; an item's first check (no previous) always is.
bool is_change(const CheckResult* previous, const CheckResult& current);

// A wall-clock instant with the local offset from UTC in effect then.
struct LocalTime {
  std::chrono::system_clock::time_point instant;
  int utc_offset_minutes = 0;
};

// "2026-12-22T15:40:01.123+08:00" (RFC 3339, milliseconds, "Z" never used).
std::string rfc3339_time(const LocalTime& time);
// "2026-12-22 15:40:01", the local wall-clock time for people.
std::string plain_local_time(const LocalTime& time);

// One check as reported. Texts are UTF-8; the figures are the check's GBK
// figures already converted (with bad bytes replaced).
struct CheckRecord {
  std::string time;  // rfc3339_time of when the check ended
  const WatchItem* item = nullptr;
  const CheckResult* result = nullptr;
  std::optional<std::string> figure;    // none when the check found no figure
  std::optional<std::string> previous;  // the previous check's figure; none when it had none
};

// The names of the members of a history line, in the order json_line writes
// them; the writer and every reader of history files take them from here.
// "outcome" holds outcome_name() of the check's Outcome (outcome_named reads it).
namespace history_field {
inline constexpr std::string_view time = "time";              // rfc3339_time
inline constexpr std::string_view item = "item";              // the item's name
inline constexpr std::string_view product = "product";        // decimal digits
inline constexpr std::string_view inventory = "inventory";    // decimal digits
inline constexpr std::string_view outcome = "outcome";        // outcome_name
inline constexpr std::string_view figure = "figure";          // string or null
inline constexpr std::string_view stock = "stock";            // integer or null
inline constexpr std::string_view previous = "previous";      // string or null
inline constexpr std::string_view status = "status";          // integer, 0 without an answer
inline constexpr std::string_view latency_ms = "latency_ms";  // integer
}  // namespace history_field

// The JSON object of one check on one line, ending in "\n", with the members
// of history_field in their order. Bytes that are not UTF-8 become U+FFFD;
// control characters are escaped as JSON requires.
std::string json_line(const CheckRecord& record);

}  // namespace fuelcard
