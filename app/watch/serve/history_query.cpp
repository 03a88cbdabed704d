#include "serve/history_query.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "chart/history_reader.h"
#include "serve/state_json.h"
#include "utf8/utf8.h"

namespace fuelcard::watch::serve {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t longest_span_ms = 400LL * 24 * 3600 * 1000;

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "failed": a check failed; "unwatched": no watcher was running; else a stock.
Json state_object(const StockState& state) {
  const bool stock = state.kind == StockKind::stock;
  return {{"failed", state.kind == StockKind::failed},
          {"unwatched", state.kind == StockKind::unwatched},
          {"stock", stock ? Json(state.stock) : Json(nullptr)}};
}

Json column_object(const StockColumn& column) {
  return {{"first_ms", column.first_ms},
          {"last_ms", column.last_ms},
          {"first", state_object(column.first)},
          {"last", state_object(column.last)},
          {"min", column.has_stock ? Json(column.min_stock) : Json(nullptr)},
          {"max", column.has_stock ? Json(column.max_stock) : Json(nullptr)},
          {"failed", column.has_failure}};
}

std::string time_text(std::int64_t ms) {
  return local_rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace

std::optional<std::int64_t> parse_span_ms(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit_ms = 0;
  switch (text.back()) {
    case 's':
      unit_ms = 1000;
      break;
    case 'm':
      unit_ms = 60 * 1000;
      break;
    case 'h':
      unit_ms = 3600 * 1000;
      break;
    case 'd':
      unit_ms = 24 * 3600 * 1000;
      break;
    default:
      return std::nullopt;
  }
  const std::optional<std::int64_t> count = whole_number(text.substr(0, text.size() - 1));
  if (!count || *count <= 0 || *count > longest_span_ms / unit_ms) return std::nullopt;
  return *count * unit_ms;
}

HistoryQueryParse parse_history_query(std::string_view item, std::string_view since,
                                      std::string_view points) {
  HistoryQueryParse parse;
  if (item.empty()) {
    parse.error = "item is required: /api/v1/history?item=NAME";
    return parse;
  }
  parse.query.item = std::string(item);
  if (!since.empty()) {
    const std::optional<std::int64_t> span = parse_span_ms(since);
    if (!span) {
      parse.error = "since must be a span such as 90s, 30m, 24h or 7d (at most 400 days)";
      return parse;
    }
    parse.query.span_ms = *span;
  }
  if (!points.empty()) {
    const std::optional<std::int64_t> count = whole_number(points);
    if (!count || *count < 2 || *count > most_history_points) {
      parse.error = "points must be a number from 2 to " + std::to_string(most_history_points);
      return parse;
    }
    parse.query.points = *count;
  }
  return parse;
}

HistoryAnswer history_answer(const std::optional<std::string>& history_file,
                             const HistoryQuery& query, std::int64_t now_ms) {
  if (!history_file)
    return history_error(404, "no history file: the watcher keeps one with --history FILE");
  std::error_code error;
  if (!std::filesystem::exists(*history_file, error))
    return history_error(404, "the history file does not exist yet: no change was written to it");

  HistorySelection selection;
  selection.items = {query.item};
  selection.start_ms = now_ms - query.span_ms;
  selection.end_ms = now_ms;
  selection.columns = query.points;
  const HistoryRead read = read_history({*history_file}, selection);
  if (!read.error.empty()) return history_error(500, "cannot read the history file");

  const ItemHistory& history = read.items.front();
  Json columns = Json::array();
  for (const StockColumn& column : history.columns.columns())
    columns.push_back(column_object(column));
  Json answer;
  answer["item"] = utf8::safe(query.item);
  answer["since"] = time_text(*selection.start_ms);
  answer["until"] = time_text(now_ms);
  answer["since_ms"] = *selection.start_ms;
  answer["until_ms"] = now_ms;
  answer["width_ms"] = history.columns.width_ms;
  answer["before"] = history.before ? state_object(history.before->second) : Json(nullptr);
  answer["columns"] = std::move(columns);
  answer["lines"] = read.lines;
  answer["skipped"] = read.skipped;
  return {200, answer.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

HistoryAnswer history_error(int status, std::string message) {
  return {status,
          Json{{"error", std::move(message)}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace fuelcard::watch::serve
