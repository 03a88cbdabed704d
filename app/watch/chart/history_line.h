// One line of a watcher history file read back: the change's time, the item's
// name and what the check found. The reader needs only these fields; the others
// (ids, figure, previous, status, latency) are accepted and ignored, as are
// fields a newer watcher may add.
//
// Threading: plain functions on caller-owned values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuelcard {

// What a check found, as the history file spells it in "outcome".
enum class HistoryOutcome { stock, figure, no_figure, http_error, no_answer };

struct HistoryLine {
  std::int64_t time_ms = 0;  // milliseconds since the Unix epoch (UTC)
  std::string item;
  HistoryOutcome outcome = HistoryOutcome::no_answer;
  std::int64_t stock = 0;  // meaningful when outcome is stock
};

// An RFC 3339 date-time ("2026-12-22T15:40:01.123+08:00", "...Z", any number
// of fraction digits, 'T', 't' or a blank between date and time) as
// milliseconds since the epoch; nothing when it is not one. Fraction digits
// past the millisecond are dropped (truncated toward the past).
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Reads one history line into `out` (its string keeps its capacity from line to
// line). False, with `out` in an unspecified state, when the line is not one
// JSON object, lacks "time", "item" or "outcome", holds an outcome this reader
// does not know, or says "stock" without an integer "stock".
//
// Lines in the watcher's own shape (one flat object, no escapes in strings)
// are read by a quick scan; any other line goes to the JSON parser, which has
// the last word. Both ways give the same answer for every line.
bool parse_history_line(std::string_view line, HistoryLine& out);

// The two ways on their own, for tests and measurements: the quick scan
// returns false for every line it is not sure of; the JSON parser reads all.
bool parse_flat_history_line(std::string_view line, HistoryLine& out);
bool parse_history_line_as_json(std::string_view line, HistoryLine& out);

}  // namespace fuelcard
