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
#include "monitor/history_schema.h"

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
  bool insecure = false;                // checked without any certificate check
};

// The JSON object of one check on one line, ending in "\n", with the members
// of history_field in their order. Bytes that are not UTF-8 become U+FFFD;
// control characters are escaped as JSON requires.
std::string json_line(const CheckRecord& record);

}  // namespace fuelcard
