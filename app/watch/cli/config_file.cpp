// The config file through toml++, bounded before it reaches the parser.
#include "cli/config_file.h"

#include <toml++/toml.h>

#include <map>
#include <sstream>

#include "cli/shown.h"
#include "platform/platform.h"

namespace fuelcard::watch {
namespace {

// The index of the last character of the string that starts at `start`
// (basic or literal, one line or many), counting the lines it passes.
std::size_t string_end(std::string_view text, std::size_t start, std::size_t& line) {
  const char quote = text[start];
  const bool escapes = quote == '"';
  const std::string triple(3, quote);
  const bool many_lines = text.compare(start, 3, triple) == 0;
  std::size_t i = start + (many_lines ? 3 : 1);
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (escapes && c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
      ++i;
    } else if (c == '\n') {
      if (!many_lines) return i - 1;  // unterminated: the parser will say so
      ++line;
    } else if (!many_lines && c == quote) {
      return i;
    } else if (many_lines && text.compare(i, 3, triple) == 0) {
      // Up to two more quotes belong to the string.
      std::size_t end = i + 2;
      while (end + 1 < text.size() && text[end + 1] == quote && end < i + 4) ++end;
      return end;
    }
  }
  return text.size() - 1;
}

// "FILE:LINE: setting", where a value was given.
std::string where(const std::string& file, const toml::node& node, std::string_view setting) {
  return file + ":" + std::to_string(node.source().begin.line) + ": " + std::string(setting);
}

// "FILE:LINE: setting: why".
std::string at(const std::string& file, const toml::node& node, std::string_view setting,
               std::string_view why) {
  return where(file, node, setting) + ": " + std::string(why);
}

// " (got VALUE)" for a plain value, shown safely; nothing for others.
std::string got(const toml::node& node) {
  std::string value;
  if (const auto* text = node.as_string()) {
    value = shown_in_quotes(text->get());
  } else if (const auto* number = node.as_integer()) {
    value = std::to_string(number->get());
  } else if (const auto* real = node.as_floating_point()) {
    std::ostringstream written;
    written << *real;
    value = shown(written.str());
  } else if (const auto* flag = node.as_boolean()) {
    value = flag->get() ? "true" : "false";
  } else {
    return "";
  }
  return " (got " + value + ")";
}

Reading header_lines_of(const ValueType& type, const toml::node& node);

// got(node), but nothing for a header line: its value may be a credential.
std::string got_unless_secret(const ValueType& type, const toml::node& node) {
  return type.kind == Kind::headers ? std::string() : got(node);
}

// Texts from a string or an array of strings; none when it is neither.
std::optional<std::vector<std::string>> strings_of(const toml::node& node) {
  if (const auto* text = node.as_string()) return std::vector<std::string>{text->get()};
  const auto* array = node.as_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  for (const toml::node& entry : *array) {
    const auto* text = entry.as_string();
    if (text == nullptr) return std::nullopt;
    texts.push_back(text->get());
  }
  return texts;
}

// A value of the type from a TOML node.
Reading value_of_node(const ValueType& type, const toml::node& node,
                      const std::optional<std::string>& home) {
  const auto* text = node.as_string();
  switch (type.kind) {
    case Kind::flag:
      if (const auto* flag = node.as_boolean()) return {flag->get(), {}};
      break;
    case Kind::whole:
      if (const auto* number = node.as_integer()) return whole_value(type, number->get());
      break;
    case Kind::whole_or_flag:
      if (const auto* flag = node.as_boolean()) {
        return flag->get() ? Reading{type.bare, {}} : Reading{};
      }
      if (const auto* number = node.as_integer()) {
        const Reading reading = whole_value(type, number->get());
        if (reading.value) return reading;
      }
      return {std::nullopt, "must be true or " + expected_value(type)};
    case Kind::seconds:
      if (const auto* number = node.as_floating_point()) return seconds_value(type, number->get());
      if (const auto* number = node.as_integer()) {
        return seconds_value(type, static_cast<double>(number->get()));
      }
      break;
    case Kind::choice:
      if (text) return choice_value(type, text->get());
      break;
    case Kind::host:
      if (text) return host_value(type, text->get());
      break;
    case Kind::listen:
      if (text) return listen_value(type, text->get());
      break;
    case Kind::shop:
      if (text) return shop_value(type, text->get());
      break;
    case Kind::text:
      if (text) return {text->get(), {}};
      break;
    case Kind::headers:
      return header_lines_of(type, node);
    case Kind::path:
    case Kind::config_file:
      if (text) return path_value(type, text->get(), home);
      break;
    case Kind::texts:
      if (auto texts = strings_of(node)) return {std::move(*texts), {}};
      return {std::nullopt, "must be a string or an array of strings"};
    case Kind::items:
    case Kind::push_targets:
      break;
  }
  return {std::nullopt, requirement(type)};
}

// A header line, or an array of them.
Reading header_lines_of(const ValueType& type, const toml::node& node) {
  if (const auto* text = node.as_string()) return header_value_of(type, text->get());
  const auto* array = node.as_array();
  if (array == nullptr) return {std::nullopt, requirement(type)};
  std::vector<std::string> lines;
  for (const toml::node& element : *array) {
    const auto* line = element.as_string();
    if (line == nullptr) return {std::nullopt, requirement(type)};
    Reading one = header_value_of(type, line->get());
    if (!one.value) return one;
    lines.push_back(std::get<std::vector<std::string>>(*one.value).front());
  }
  return {std::move(lines), {}};
}

// An id of an item: decimal digits, as a string or a whole number.
std::optional<std::string> item_id(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    const std::string& id = text->get();
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) return id;
  } else if (const auto* number = node.as_integer(); number && number->get() >= 0) {
    return std::to_string(number->get());
  }
  return std::nullopt;
}

// The [[item]] tables: the items, and each one's own values of item scope.
std::optional<std::string> read_items(const std::string& file, const toml::node& node,
                                      std::span<const Setting> table,
                                      const std::optional<std::string>& home,
                                      std::vector<WatchItem>& items,
                                      std::vector<std::vector<Given>>& own) {
  const auto* entries = node.as_array();
  if (entries == nullptr || !(entries->empty() || entries->is_array_of_tables())) {
    return at(file, node, "item", "must be [[item]] tables");
  }
  std::map<std::string, std::size_t> first_line;  // by PRODUCT:INVENTORY
  for (const toml::node& entry : *entries) {
    WatchItem item;
    std::vector<Given> values;
    for (const auto& [key, value] : *entry.as_table()) {
      const std::string field(key.str());
      const std::string setting = "item." + field;
      if (field == "product" || field == "inventory") {
        const auto id = item_id(value);
        if (!id) return at(file, value, setting, "must be decimal digits" + got(value));
        (field == "product" ? item.product : item.inventory) = *id;
      } else if (field == "name") {
        const auto* name = value.as_string();
        if (name == nullptr || name->get().empty()) {
          return at(file, value, setting, "must be a non-empty string" + got(value));
        }
        item.name = name->get();
      } else if (const Setting* row = setting_of_key(table, field);
                 row != nullptr && row->scope == Scope::global_and_item) {
        const Reading reading = value_of_node(row->type, value, home);
        if (!reading.value && !reading.wrong.empty()) {
          return at(file, value, setting, reading.wrong + got_unless_secret(row->type, value));
        }
        if (reading.value) values.push_back({row, *reading.value, {where(file, value, setting)}});
      } else {
        return at(file, value, setting, "is not a setting of an item");
      }
    }
    if (item.product.empty() || item.inventory.empty()) {
      return at(file, entry, "item", "needs both product and inventory");
    }
    const std::string ids = item.product + ":" + item.inventory;
    const std::size_t line = entry.source().begin.line;
    if (const auto seen = first_line.find(ids); seen != first_line.end()) {
      return at(file, entry, "item",
                ids + " is given twice (first at line " + std::to_string(seen->second) + ")");
    }
    first_line.emplace(ids, line);
    if (item.name.empty()) item.name = ids;
    items.push_back(std::move(item));
    own.push_back(std::move(values));
  }
  return std::nullopt;
}

// The types of a [[push]] table's token_file and cooldown.
ValueType push_file_type() {
  ValueType type;
  type.kind = Kind::path;
  type.what = "file name";
  return type;
}
ValueType push_cooldown_type() {
  ValueType type;
  type.kind = Kind::seconds;
  type.high = 86'400'000;
  return type;
}

// One key of a [[push]] table into `entry`; why not, when it cannot be.
std::optional<std::string> read_push_key(std::string_view key, const toml::node& value,
                                         const std::optional<std::string>& home, PushEntry& entry) {
  const auto* text = value.as_string();
  PushFields& fields = entry.fields;
  if (key == "url" || key == "kind" || key == "api") {
    if (text == nullptr) return "must be a string";
    (key == "url" ? entry.url : key == "kind" ? fields.kind.emplace() : fields.api.emplace()) =
        text->get();
  } else if (key == "token_file") {
    const Reading path = text ? path_value(push_file_type(), text->get(), home) : Reading{};
    if (!path.value) return text ? path.wrong : "must be a file name";
    fields.token_file = std::get<std::string>(*path.value);
  } else if (key == "chat") {
    // A chat id is a number, and may be written as one.
    if (const auto* number = value.as_integer()) {
      fields.chat = std::to_string(number->get());
    } else if (text != nullptr) {
      fields.chat = text->get();
    } else {
      return "must be a chat id or @name";
    }
  } else if (key == "priority") {
    const auto* number = value.as_integer();
    if (number == nullptr) return "must be a whole number";
    fields.priority = number->get();
  } else if (key == "on" || key == "items") {
    auto texts = strings_of(value);
    if (!texts) return "must be a string or an array of strings";
    (key == "on" ? fields.on : fields.items) = std::move(*texts);
  } else if (key == "cooldown") {
    const Reading reading = value_of_node(push_cooldown_type(), value, home);
    if (!reading.value) return reading.wrong;
    fields.cooldown = std::get<std::chrono::milliseconds>(*reading.value);
  } else {
    return "is not a setting of a push target";
  }
  return std::nullopt;
}

// The [[push]] tables, as written.
std::optional<std::string> read_push_tables(const std::string& file, const toml::node& node,
                                            const std::optional<std::string>& home,
                                            std::vector<PushEntry>& entries) {
  const auto* tables = node.as_array();
  if (tables == nullptr || !(tables->empty() || tables->is_array_of_tables())) {
    return at(file, node, "push", "must be [[push]] tables");
  }
  for (const toml::node& table : *tables) {
    PushEntry entry;
    entry.where = where(file, table, "push");
    for (const auto& [key, value] : *table.as_table()) {
      if (auto why = read_push_key(key.str(), value, home, entry)) {
        return at(file, value, "push." + std::string(key.str()), *why + got(value));
      }
    }
    if (entry.url.empty()) return at(file, table, "push", "needs a url");
    entries.push_back(std::move(entry));
  }
  return std::nullopt;
}

ConfigRead failed(std::string error) {
  ConfigRead read;
  read.error = std::move(error);
  return read;
}

}  // namespace

std::optional<std::size_t> line_nested_too_deep(std::string_view toml, std::size_t max_depth) {
  enum class At { line_start, header, after_header, key, value };
  struct Open {
    std::size_t levels;  // the container's own, and those of the dotted key that opened it
    bool table;          // an inline table, else an array
  };
  At at = At::line_start;
  std::size_t line = 1;
  std::size_t table_levels = 0;  // of the last [table] header
  std::size_t key_parts = 0;     // of the key being read
  std::size_t value_key = 0;     // parts of the key whose value is being read
  std::vector<Open> open;
  std::size_t open_levels = 0;
  const auto too_deep = [&](std::size_t more) {
    return table_levels + open_levels + more > max_depth;
  };

  for (std::size_t i = 0; i < toml.size(); ++i) {
    const char c = toml[i];
    if (c == '\n') {
      ++line;
      if (open.empty()) at = At::line_start;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || at == At::after_header) {
      if (c == '#') i = std::min(toml.find('\n', i), toml.size()) - 1;
      continue;
    }
    if (c == '#') {
      i = std::min(toml.find('\n', i), toml.size()) - 1;
      continue;
    }
    if (c == '"' || c == '\'') {
      if (at == At::line_start) {
        at = At::key;
        key_parts = 1;
      }
      i = string_end(toml, i, line);
      continue;
    }
    switch (at) {
      case At::line_start:
        if (c == '[') {
          at = At::header;
          key_parts = 1;
          if (i + 1 < toml.size() && toml[i + 1] == '[') ++i;
          break;
        }
        at = At::key;
        key_parts = 1;
        [[fallthrough]];
      case At::key:
        if (c == '.') {
          if (too_deep(++key_parts)) return line;
        } else if (c == '=') {
          value_key = key_parts;
          if (too_deep(value_key)) return line;
          at = At::value;
        } else if (c == '}' && !open.empty() && open.back().table) {
          open_levels -= open.back().levels;
          open.pop_back();
          at = At::value;
        }
        break;
      case At::header:
        if (c == '.' && ++key_parts > max_depth) return line;
        if (c == ']') {
          table_levels = key_parts;
          at = At::after_header;
        }
        break;
      case At::value:
        if (c == '[' || c == '{') {
          open.push_back({1 + value_key, c == '{'});
          open_levels += 1 + value_key;
          value_key = 0;
          if (too_deep(0)) return line;
          if (c == '{') {
            at = At::key;
            key_parts = 1;
          }
        } else if ((c == ']' || c == '}') && !open.empty() && open.back().table == (c == '}')) {
          open_levels -= open.back().levels;
          open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().table) {
          at = At::key;
          key_parts = 1;
        }
        break;
      case At::after_header:
        break;
    }
  }
  return std::nullopt;
}

ConfigRead read_config_file(const std::string& path, bool must_exist,
                            std::span<const Setting> table,
                            const std::optional<std::string>& home) {
  const std::string file = shown(native_to_utf8(path));
  const SmallFile contents = read_small_file(path, max_config_bytes);
  if (contents.status == SmallFile::Status::missing && !must_exist) return {};
  if (contents.status != SmallFile::Status::read) {
    return failed(file + ": cannot be read: " + contents.error);
  }
  if (contents.bytes.size() > max_config_bytes) {
    return failed(file + ": larger than 1 MiB, too large for a config file");
  }
  if (const auto line = line_nested_too_deep(contents.bytes, max_config_depth)) {
    return failed(file + ":" + std::to_string(*line) + ": nested deeper than " +
                  std::to_string(max_config_depth) + " levels");
  }
  toml::table document;
  try {
    document = toml::parse(contents.bytes);
  } catch (const toml::parse_error& error) {
    return failed(file + ":" + std::to_string(error.source().begin.line) + ":" +
                  std::to_string(error.source().begin.column) + ": " + shown(error.description()));
  }

  ConfigRead read;
  for (const auto& [key, node] : document) {
    const std::string_view name = key.str();
    const Setting* row = setting_of_key(table, name);
    if (row == nullptr) return failed(at(file, node, shown(name), "is not a setting"));
    const SettingSource source{where(file, node, name)};
    if (row->type.kind == Kind::push_targets) {
      if (auto error = read_push_tables(file, node, home, read.values.push)) {
        return failed(std::move(*error));
      }
      // The tables are targets of their own; no --push URL comes from the file.
      read.values.settings.push_back({row, std::vector<std::string>{}, source});
      continue;
    }
    if (row->type.kind == Kind::items) {
      std::vector<WatchItem> items;
      if (auto error = read_items(file, node, table, home, items, read.values.items)) {
        return failed(std::move(*error));
      }
      read.values.settings.push_back({row, std::move(items), source});
      continue;
    }
    const Reading reading = value_of_node(row->type, node, home);
    if (!reading.value && !reading.wrong.empty()) {
      return failed(at(file, node, name, reading.wrong + got_unless_secret(row->type, node)));
    }
    if (reading.value) read.values.settings.push_back({row, *reading.value, source});
  }
  return read;
}

}  // namespace fuelcard::watch
