#include "chart/history_line.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

namespace fuelcard {
namespace {

// Reads `count` decimal digits at `pos`; -1 when one is not a digit.
int read_digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<HistoryOutcome> outcome_named(std::string_view name) {
  if (name == "stock") return HistoryOutcome::stock;
  if (name == "figure") return HistoryOutcome::figure;
  if (name == "no_figure") return HistoryOutcome::no_figure;
  if (name == "http_error") return HistoryOutcome::http_error;
  if (name == "no_answer") return HistoryOutcome::no_answer;
  return std::nullopt;
}

// Collects the fields the chart needs from the top level of one object; nested
// values (of fields it does not know) are walked past.
class HistoryLineSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit HistoryLineSax(HistoryLine& out) : out_(out) {}

  bool complete() const {
    return seen_object_ && have_time_ && have_item_ && have_outcome_ &&
           (out_.outcome != HistoryOutcome::stock || have_stock_);
  }

  bool null() override {
    if (depth_ == 1 && field_ == Field::stock) have_stock_ = false;
    return value_is_allowed();
  }
  bool boolean(bool) override { return value_is_allowed(); }
  bool number_integer(number_integer_t value) override {
    if (depth_ == 1 && field_ == Field::stock) {
      out_.stock = value;
      have_stock_ = true;
    }
    return value_is_allowed();
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && field_ == Field::stock) {
      if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
      out_.stock = static_cast<std::int64_t>(value);
      have_stock_ = true;
    }
    return value_is_allowed();
  }
  bool number_float(number_float_t, const string_t&) override {
    if (depth_ == 1 && field_ == Field::stock) have_stock_ = false;
    return value_is_allowed();
  }
  bool string(string_t& value) override {
    if (depth_ != 1) return depth_ > 1;
    switch (field_) {
      case Field::time: {
        const auto ms = parse_rfc3339_ms(value);
        if (!ms) return false;
        out_.time_ms = *ms;
        have_time_ = true;
        break;
      }
      case Field::item:
        out_.item.assign(value);
        have_item_ = true;
        break;
      case Field::outcome: {
        const auto outcome = outcome_named(value);
        if (!outcome) return false;
        out_.outcome = *outcome;
        have_outcome_ = true;
        break;
      }
      case Field::stock:
        have_stock_ = false;
        break;
      case Field::other:
        break;
    }
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (seen_object_) return false;
      seen_object_ = true;
    } else if (depth_ == 1 && field_ == Field::stock) {
      have_stock_ = false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) field_ = field_named(name);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && field_ == Field::stock) have_stock_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { time, item, outcome, stock, other };

  static Field field_named(std::string_view name) {
    if (name == "time") return Field::time;
    if (name == "item") return Field::item;
    if (name == "outcome") return Field::outcome;
    if (name == "stock") return Field::stock;
    return Field::other;
  }

  // A bare value at the top is not an object; the known fields' values other
  // than strings are checked by the callers above.
  bool value_is_allowed() const {
    if (depth_ == 0) return false;
    if (depth_ == 1 && (field_ == Field::time || field_ == Field::item || field_ == Field::outcome))
      return false;
    return true;
  }

  HistoryLine& out_;
  int depth_ = 0;
  Field field_ = Field::other;
  bool seen_object_ = false;
  bool have_time_ = false;
  bool have_item_ = false;
  bool have_outcome_ = false;
  bool have_stock_ = false;
};

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  const int year = read_digits(text, 0, 4);
  const int month = read_digits(text, 5, 2);
  const int day = read_digits(text, 8, 2);
  const int hour = read_digits(text, 11, 2);
  const int minute = read_digits(text, 14, 2);
  const int second = read_digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  int millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t digits_start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - digits_start < 3) millis = millis * 10 + (text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - digits_start;
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 3; ++i) millis *= 10;
  }

  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int offset_hours = read_digits(text, pos + 1, 2);
    const int offset_mins = read_digits(text, pos + 4, 2);
    if (offset_hours < 0 || offset_mins < 0 || text[pos + 3] != ':' || offset_hours > 23 ||
        offset_mins > 59)
      return std::nullopt;
    offset_minutes = (offset_hours * 60 + offset_mins) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds =
      days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

bool parse_history_line(std::string_view line, HistoryLine& out) {
  HistoryLineSax sax(out);
  const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &sax,
                                                nlohmann::json::input_format_t::json, true);
  return parsed && sax.complete();
}

}  // namespace fuelcard
