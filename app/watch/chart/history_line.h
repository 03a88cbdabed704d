// One line of a watcher history file read back: a check's line (its time, the
// item's name and what the check found) or a session line (a watcher started
// or stopped watching some items). The reader needs only these fields; the
// others (ids, figure, previous, status, latency) are accepted and ignored,
// as are fields a newer watcher may add. Field names and outcomes are
// monitor's history schema.
//
// Threading: plain functions on caller-owned values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/check.h"

namespace fuelcard {

// What a line records: a check, or the start or stop of watching.
enum class HistoryRecord { check, start, stop };

struct HistoryLine {
  HistoryRecord record = HistoryRecord::check;
  std::int64_t time_ms = 0;  // milliseconds since the Unix epoch (UTC)
  std::string item;          // a check's item
  Outcome outcome = Outcome::no_answer;
  std::int64_t stock = 0;          // meaningful when a check's outcome is stock
  std::vector<std::string> items;  // a start or stop line's items, in their order
};

// An RFC 3339 date-time ("2026-12-22T15:40:01.123+08:00", "...Z", any number
// of fraction digits, 'T', 't' or a blank between date and time) as
// milliseconds since the epoch; nothing when it is not one. Fraction digits
// past the millisecond are dropped (truncated toward the past).
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Reads one history line into `out` (its strings keep their capacity from line
// to line). False, with `out` in an unspecified state, when the line is not one
// JSON object or lacks "time"; for a check's line (no "record") when it lacks
// "item" or "outcome", holds an outcome this reader does not know, or says
// "stock" without an integer "stock"; for a session line when "record" is
// neither "start" nor "stop", or "items" is not a list of objects each with a
// string "item".
//
// Check lines in the watcher's own shape (one flat object, no escapes in
// strings) are read by a quick scan; any other line goes to the JSON parser, which has
// the last word. Both ways give the same answer for every line.
bool parse_history_line(std::string_view line, HistoryLine& out);

// The two ways on their own, for tests and measurements: the quick scan
// returns false for every line it is not sure of; the JSON parser reads all.
bool parse_flat_history_line(std::string_view line, HistoryLine& out);
bool parse_history_line_as_json(std::string_view line, HistoryLine& out);

}  // namespace fuelcard
