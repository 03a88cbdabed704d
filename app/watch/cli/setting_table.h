// The watcher's settings, one row each: its option, its config key, the type
// and range of its values, its scope, its help and the field it fills. The
// command line and the config file both read through this table, so adding
// a setting is adding a row.
//
// Threading: constant data and plain functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.h"

namespace fuelcard::watch {

enum class Scope {
  global,           // the command line, the environment and the config file's top level
  global_and_item,  // an [[item]] table too, whose value wins for its item
};

enum class Kind {
  flag,           // true or false; on the command line the option alone
  whole,          // a whole number from low to high
  whole_or_flag,  // the option alone (or true) for `bare`, else a whole number from low to high
  seconds,        // seconds with decimals, from low to high milliseconds
  choice,         // one of `choices`, kept as its index
  host,           // a plain host or host:port
  shop,           // a shop: HOST[:PORT], http://HOST[:PORT] or https://HOST[:PORT]
  text,           // any text, the empty one too
  headers,        // "Name: value" header lines, repeatable; an array in the config file
  path,           // a path: the bytes as given, a leading ~ for the home folder
  items,          // PRODUCT:INVENTORY[=NAME], repeatable; [[item]] tables in the config file
  config_file,    // the config file itself
  listen,         // ADDR:PORT to listen on; port 0 for any free one
  texts,          // text, repeatable: every value kept, in order; a string or strings in the file
  push_targets,   // URL, repeatable; [[push]] tables in the config file
};

struct ValueType {
  Kind kind = Kind::flag;
  long long low = 0;
  long long high = 0;
  long long bare = 0;
  std::string_view unit;                      // of a whole number: "seconds"
  std::span<const std::string_view> choices;  // of a choice, in the order of its enum
  std::string_view what;                      // what a path names: "file name", "program"
};

// The field of WatchSettings a setting fills; none for one its reader uses itself.
using Field = std::variant<std::monostate, bool WatchSettings::*, int WatchSettings::*,
                           std::optional<long long> WatchSettings::*,
                           std::chrono::milliseconds WatchSettings::*, std::string WatchSettings::*,
                           OutputFormat WatchSettings::*, std::vector<WatchItem> WatchSettings::*,
                           std::vector<std::string> WatchSettings::*>;

struct Setting {
  std::string_view option;      // "--period"; empty: not on the command line
  std::string_view key;         // "period": its name and config key; empty: not in the config file
  std::string_view value_name;  // "SECONDS" in --help and messages; empty for a flag
  ValueType type;
  Scope scope = Scope::global;
  std::string_view help;  // --help adds the range, the default and the scope
  Field field;
  std::string_view environment = {};  // a variable giving the value when nothing else does

  // The name messages and sources use: the key, else the option.
  std::string_view name() const { return key.empty() ? option : key; }
};

std::span<const Setting> setting_table();

// A setting's value as read, before it is stored.
using Value = std::variant<bool, long long, std::chrono::milliseconds, std::string,
                           std::vector<WatchItem>, std::vector<std::string>>;

// A value read, or why there is none ("must be ..."); neither when the
// value means "not given" (until_in_stock = false).
struct Reading {
  std::optional<Value> value;
  std::string wrong;
};

// A value given for a setting, and where it came from.
struct Given {
  const Setting* setting = nullptr;
  Value value;
  SettingSource source;
};

// What a value of the type is: "whole seconds from 1 to 3600", "text or jsonl".
std::string expected_value(const ValueType& type);
// "must be " and that.
std::string requirement(const ValueType& type);

// A command-line value (UTF-8 text; the bytes as given for a path) as a
// value of the type. home: for a path starting with ~.
Reading value_of_text(const ValueType& type, std::string_view text,
                      const std::optional<std::string>& home);
// Checks shared by both readers.
Reading whole_value(const ValueType& type, long long number);
Reading seconds_value(const ValueType& type, double seconds);
Reading choice_value(const ValueType& type, std::string_view text);
Reading host_value(const ValueType& type, std::string_view text);
Reading listen_value(const ValueType& type, std::string_view text);
Reading shop_value(const ValueType& type, std::string_view text);
Reading header_value_of(const ValueType& type, std::string_view text);
Reading path_value(const ValueType& type, std::string_view path,
                   const std::optional<std::string>& home);

// Stores the value in the setting's field.
void store(const Setting& setting, const Value& value, WatchSettings& settings);

// The --help text of a setting: its help, range, default and scope.
std::string help_text(const Setting& setting);

// The row of a config key in `table`, or of an option ("--period", without
// "=value"); none when there is none.
const Setting* setting_of_key(std::span<const Setting> table, std::string_view key);
const Setting* setting_of_option(std::span<const Setting> table, std::string_view option);

// parse_command_line over another table (for the tests of its mechanics).
ParsedCommandLine read_settings(const std::vector<std::string>& args,
                                const Surroundings& surroundings, const std::string& version,
                                std::span<const Setting> table);

}  // namespace fuelcard::watch
