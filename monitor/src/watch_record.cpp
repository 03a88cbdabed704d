// Change detection, the JSON line and time stamps of the watcher.
#include "monitor/watch_record.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "monitor/history_schema.h"

namespace fuelcard {
namespace {

struct Fields {
  int year;
  unsigned month, day;
  long long hour, minute, second, millisecond;
};

Fields local_fields(const LocalTime& time) {
  using namespace std::chrono;
  const auto local = time_point_cast<milliseconds>(time.instant) + minutes(time.utc_offset_minutes);
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const long long in_day = (local - day).count();
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          in_day / 3'600'000,
          in_day / 60'000 % 60,
          in_day / 1000 % 60,
          in_day % 1000};
}

}  // namespace

bool is_change(const CheckResult* previous, const CheckResult& current) {
  if (previous == nullptr) return true;
  return previous->outcome != current.outcome || previous->status != current.status ||
         previous->figure != current.figure || previous->figure_size != current.figure_size;
}

std::string rfc3339_time(const LocalTime& time) {
  const Fields f = local_fields(time);
  const int offset = std::abs(time.utc_offset_minutes);
  char text[160];  // room for any value of the fields, so nothing is cut
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lld%c%02d:%02d", f.year,
                f.month, f.day, f.hour, f.minute, f.second, f.millisecond,
                time.utc_offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

std::string plain_local_time(const LocalTime& time) {
  const Fields f = local_fields(time);
  char text[160];  // room for any value of the fields, so nothing is cut
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", f.year, f.month, f.day,
                f.hour, f.minute, f.second);
  return text;
}

std::string json_line(const CheckRecord& record) {
  namespace field = history_field;
  const CheckResult& result = *record.result;
  nlohmann::ordered_json line;
  line[field::time] = record.time;
  line[field::item] = record.item->name;
  line[field::product] = record.item->product;
  line[field::inventory] = record.item->inventory;
  line[field::outcome] = outcome_name(result.outcome);
  line[field::figure] = record.figure ? nlohmann::ordered_json(*record.figure) : nullptr;
  line[field::stock] = result.stock ? nlohmann::ordered_json(*result.stock) : nullptr;
  line[field::previous] = record.previous ? nlohmann::ordered_json(*record.previous) : nullptr;
  line[field::status] = result.status;
  line[field::latency_ms] = result.latency.count();
  line[field::reason] =
      result.outcome == Outcome::no_answer
          ? nlohmann::ordered_json(failure_reason_name(
                result.reason == FailureReason::none ? FailureReason::other : result.reason))
          : nlohmann::ordered_json(nullptr);
  if (record.insecure) line[field::insecure] = true;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace fuelcard
