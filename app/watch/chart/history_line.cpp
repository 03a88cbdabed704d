#include "chart/history_line.h"

#include <charconv>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "monitor/history_schema.h"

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

namespace field = history_field;

std::optional<HistoryRecord> record_named(std::string_view name) {
  if (name == history_record::start) return HistoryRecord::start;
  if (name == history_record::stop) return HistoryRecord::stop;
  return std::nullopt;
}

// The fields the reader looks at, each key looked up once.
enum class Field { time, item, outcome, stock, record, items, other };

Field field_named(std::string_view name) {
  if (name == field::time) return Field::time;
  if (name == field::item) return Field::item;
  if (name == field::outcome) return Field::outcome;
  if (name == field::stock) return Field::stock;
  if (name == field::record) return Field::record;
  if (name == field::items) return Field::items;
  return Field::other;
}

bool must_be_string(Field field) {
  return field == Field::time || field == Field::item || field == Field::outcome ||
         field == Field::record;
}

// Collects the fields the chart needs from the top level of one object, and
// the item names of a session line's "items"; other nested values (of fields
// it does not know) are walked past.
class HistoryLineSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit HistoryLineSax(HistoryLine& out) : out_(out) { out_.record = HistoryRecord::check; }

  bool complete() const {
    if (!seen_object_ || !have_time_) return false;
    if (out_.record != HistoryRecord::check) return have_items_ && items_valid_;
    return have_item_ && have_outcome_ && (out_.outcome != Outcome::stock || have_stock_);
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t value) override {
    if (depth_ == 1 && field_ == Field::stock) {
      out_.stock = value;
      have_stock_ = true;
      return true;
    }
    return scalar();
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && field_ == Field::stock) {
      if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
      out_.stock = static_cast<std::int64_t>(value);
      have_stock_ = true;
      return true;
    }
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 3 && in_items_ && element_field_is_item_) {
      if (element_has_item_)
        out_.items.back().assign(value);
      else
        out_.items.emplace_back(value);
      element_has_item_ = true;
      return true;
    }
    if (depth_ != 1) return depth_ > 1 && scalar();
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
      case Field::record: {
        const auto record = record_named(value);
        if (!record) return false;
        out_.record = *record;
        break;
      }
      case Field::stock:
        have_stock_ = false;
        break;
      case Field::items:
        have_items_ = false;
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
    } else if (depth_ == 1) {
      if (!nested_value_is_allowed()) return false;
      if (field_ == Field::items) have_items_ = false;
    } else if (depth_ == 2 && in_items_) {
      element_has_item_ = false;
      element_field_is_item_ = false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) field_ = field_named(name);
    if (depth_ == 3 && in_items_) element_field_is_item_ = name == field::item;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2 && in_items_ && !element_has_item_) items_valid_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      if (!nested_value_is_allowed()) return false;
      if (field_ == Field::items) {
        out_.items.clear();
        have_items_ = items_valid_ = in_items_ = true;
      }
    } else if (depth_ == 2 && in_items_) {
      items_valid_ = false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) in_items_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value other than a string, an object or an array, or a string not
  // taken above. A bare value at the top is not an object; the fields that
  // must be strings refuse anything else; a session line's item refuses
  // anything but objects, and their "item" anything but a string.
  bool scalar() {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      if (must_be_string(field_)) return false;
      if (field_ == Field::stock) have_stock_ = false;
      if (field_ == Field::items) have_items_ = false;
    } else if (in_items_ && (depth_ == 2 || (depth_ == 3 && element_field_is_item_))) {
      items_valid_ = false;
    }
    return true;
  }

  // An object or array where a field's value begins: never a time, an item,
  // an outcome or a record; no stock either.
  bool nested_value_is_allowed() {
    if (field_ == Field::stock) have_stock_ = false;
    return !must_be_string(field_);
  }

  HistoryLine& out_;
  int depth_ = 0;
  Field field_ = Field::other;
  bool seen_object_ = false;
  bool have_time_ = false;
  bool have_item_ = false;
  bool have_outcome_ = false;
  bool have_stock_ = false;
  bool have_items_ = false;
  // Inside the value of "items": its elements are at depth 2, their fields at 3.
  bool in_items_ = false;
  bool items_valid_ = false;
  bool element_field_is_item_ = false;
  bool element_has_item_ = false;
};

// Whether [p, end) is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF), as the JSON parser requires of strings.
bool is_utf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += length;
  }
  return true;
}

struct FlatValue {
  enum Kind { unsure, string_value, integer_value, other_value } kind = unsure;
  std::string_view text;
  std::int64_t integer = 0;
};

// The quick scan of one flat JSON object: strings without escapes, numbers,
// true, false and null. Whatever else it meets makes it unsure.
struct FlatScan {
  const char* p;
  const char* end;

  bool at_end() const { return p == end; }
  void skip_blanks() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool take(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  bool take_word(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  }
  // A string with no escape and no control character; bytes above 0x7f only
  // where `allow_utf8` (checked to be UTF-8).
  bool plain_string(std::string_view& text, bool allow_utf8) {
    if (!take('"')) return false;
    const char* start = p;
    bool high = false;
    while (p < end && *p != '"') {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == '\\') return false;
      high = high || c >= 0x80;
      ++p;
    }
    if (p == end) return false;
    text = std::string_view(start, static_cast<std::size_t>(p - start));
    ++p;
    if (high && (!allow_utf8 ||
                 !is_utf8(reinterpret_cast<const unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(text.data()) + text.size())))
      return false;
    return true;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // A number as JSON writes it; an integer when it has no fraction or
  // exponent and fits (the JSON parser reads a larger one as a float).
  FlatValue number() {
    const char* start = p;
    take('-');
    if (p == end || !is_digit(*p)) return {};
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && is_digit(*p)) ++p;
    }
    bool whole = true;
    if (p < end && *p == '.') {
      whole = false;
      ++p;
      if (p == end || !is_digit(*p)) return {};
      while (p < end && is_digit(*p)) ++p;
    }
    // An exponent or a very long number may overflow a double, which the JSON
    // parser refuses.
    if (p < end && (*p == 'e' || *p == 'E')) return {};
    if (!whole) return p - start < 300 ? FlatValue{FlatValue::other_value, {}, 0} : FlatValue{};
    FlatValue value{FlatValue::integer_value, {}, 0};
    const auto [stop, error] = std::from_chars(start, p, value.integer);
    if (error != std::errc{} || stop != p) return {};
    return value;
  }
  FlatValue value() {
    if (p == end) return {};
    switch (*p) {
      case '"': {
        FlatValue value{FlatValue::string_value, {}, 0};
        if (!plain_string(value.text, true)) return {};
        return value;
      }
      case 'n':
        return take_word("null") ? FlatValue{FlatValue::other_value, {}, 0} : FlatValue{};
      case 't':
        return take_word("true") ? FlatValue{FlatValue::other_value, {}, 0} : FlatValue{};
      case 'f':
        return take_word("false") ? FlatValue{FlatValue::other_value, {}, 0} : FlatValue{};
      default:
        return number();
    }
  }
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

bool parse_history_line_as_json(std::string_view line, HistoryLine& out) {
  HistoryLineSax sax(out);
  const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &sax,
                                                nlohmann::json::input_format_t::json, true);
  return parsed && sax.complete();
}

bool parse_flat_history_line(std::string_view line, HistoryLine& out) {
  FlatScan scan{line.data(), line.data() + line.size()};
  bool have_time = false, have_item = false, have_outcome = false, have_stock = false;
  out.record = HistoryRecord::check;
  scan.skip_blanks();
  if (!scan.take('{')) return false;
  scan.skip_blanks();
  do {
    scan.skip_blanks();
    std::string_view key;
    if (!scan.plain_string(key, false)) return false;
    const Field key_field = field_named(key);
    // Session lines are few: the JSON parser reads them.
    if (key_field == Field::record) return false;
    scan.skip_blanks();
    if (!scan.take(':')) return false;
    scan.skip_blanks();
    const FlatValue value = scan.value();
    switch (value.kind) {
      case FlatValue::unsure:
        return false;
      case FlatValue::string_value:
        switch (key_field) {
          case Field::time: {
            const auto ms = parse_rfc3339_ms(value.text);
            if (!ms) return false;
            out.time_ms = *ms;
            have_time = true;
            break;
          }
          case Field::item:
            out.item.assign(value.text);
            have_item = true;
            break;
          case Field::outcome: {
            const auto outcome = outcome_named(value.text);
            if (!outcome) return false;
            out.outcome = *outcome;
            have_outcome = true;
            break;
          }
          case Field::stock:
            have_stock = false;
            break;
          case Field::record:
          case Field::items:
          case Field::other:
            break;
        }
        break;
      case FlatValue::integer_value:
        if (must_be_string(key_field)) return false;
        if (key_field == Field::stock) {
          out.stock = value.integer;
          have_stock = true;
        }
        break;
      case FlatValue::other_value:
        if (must_be_string(key_field)) return false;
        if (key_field == Field::stock) have_stock = false;
        break;
    }
    scan.skip_blanks();
  } while (scan.take(','));
  if (!scan.take('}')) return false;
  scan.skip_blanks();
  return scan.at_end() && have_time && have_item && have_outcome &&
         (out.outcome != Outcome::stock || have_stock);
}

bool parse_history_line(std::string_view line, HistoryLine& out) {
  return parse_flat_history_line(line, out) || parse_history_line_as_json(line, out);
}

}  // namespace fuelcard
