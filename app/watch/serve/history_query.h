// GET /api/v1/history: one item's changes from the watcher's history file
// over a span back from now, reduced to at most N columns by the chart's
// column reduction (each column keeps its first and last state, its lowest
// and highest stock and whether a check in it failed), so no spike is lost
// however long the file is. Lines of other kinds ({"record":"start"...}) and
// lines that do not parse are skipped.
//
// Threading: plain functions over values; any thread (the file is only read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuelcard::watch::serve {

inline constexpr std::int64_t default_history_span_ms = 24 * 3600 * 1000;
inline constexpr std::int64_t default_history_points = 600;
inline constexpr std::int64_t most_history_points = 5000;

struct HistoryQuery {
  std::string item;
  std::int64_t span_ms = default_history_span_ms;
  std::int64_t points = default_history_points;
};

struct HistoryQueryParse {
  HistoryQuery query;
  std::string error;  // empty when the parameters were read
};

// A span: a whole number with a unit, "90s", "30m", "24h", "7d" (at most
// 400 days); none otherwise.
std::optional<std::int64_t> parse_span_ms(std::string_view text);

// The request's parameters: item (required), since (a span, default 24h),
// points (2 to 5000, default 600). Absent parameters are empty views.
HistoryQueryParse parse_history_query(std::string_view item, std::string_view since,
                                      std::string_view points);

struct HistoryAnswer {
  int status = 200;
  std::string body;  // JSON: the columns, or {"error": "..."}
};

// The item's columns from `history_file` between now - span and now:
//   {"item", "since", "until" (RFC 3339), "since_ms", "until_ms", "width_ms",
//    "before": {"failed", "stock"} or null (the state in effect at "since"),
//    "columns": [{"first_ms", "last_ms", "first", "last", "min", "max",
//                 "failed"}...], "lines", "skipped"}
// 404 when no history file was given or it does not exist.
HistoryAnswer history_answer(const std::optional<std::string>& history_file,
                             const HistoryQuery& query, std::int64_t now_ms);

// {"error": message} with that status.
HistoryAnswer history_error(int status, std::string message);

}  // namespace fuelcard::watch::serve
