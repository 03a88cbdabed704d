// The watcher's settings from the command line, the environment and the
// config file, all read through one table of settings (setting_table.h):
// every value checked, with one clear line naming the option (or the file,
// line and setting) when something is wrong.
//
// Threading: plain functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/check.h"
#include "sinks/push/push_target.h"

namespace fuelcard::watch {

enum class OutputFormat { text, jsonl };

// Where a setting's value came from, as messages name it.
struct SettingSource {
  std::string name;     // "--history", "FUELCARD_SHOP_HOST", "FILE:LINE: history" (UTF-8)
  bool native = false;  // the value is in the system's form (command line, environment), not UTF-8
};

struct WatchSettings {
  std::string host;  // HOST[:PORT], http://HOST[:PORT] or https://HOST[:PORT]
  std::vector<WatchItem> items;
  std::chrono::milliseconds period{1000};
  int timeout_seconds = 15;
  std::chrono::milliseconds max_backoff{60'000};  // the longest back-off wait
  bool every = false;
  OutputFormat format = OutputFormat::text;
  std::string history;  // path, the bytes as given; empty for none
  std::optional<long long> until_in_stock;
  std::optional<long long> count;
  std::string on_change;  // program path or name, the bytes as given; empty for none
  bool notify = false;
  // Exchanges at once; by default the number of items, at least 16 and at
  // most 256, so that hanging items never take every slot.
  int max_in_flight = 16;
  bool quiet = false;
  std::string serve;             // --serve ADDR:PORT as given; empty for no live page
  std::string serve_token_file;  // path, the bytes as given; empty for none
  // How the shop is reached (engine/reach.h turns these into CheckOptions).
  std::string ca_file;
  bool insecure = false;
  std::string proxy;  // "" given: no proxy at all; not given (sources): the environment's
  std::string no_proxy;
  std::string proxy_user;
  std::string proxy_password_file;
  std::vector<std::string> headers;  // checked "Name: value" lines
  std::string cookie_file;
  std::string cookie_jar;
  bool fresh_connection = false;
  // The --push URLs, and the triggers and cooldown of every push target
  // without its own; read_settings resolves them with the config file's
  // [[push]] tables into push_targets.
  std::vector<std::string> push_urls;
  std::vector<std::string> push_on;
  std::chrono::milliseconds push_cooldown{60'000};
  std::vector<PushTarget> push_targets;  // numbered from 1: the tables, then the URLs

  // Where each setting given came from, by its name (the config key).
  std::map<std::string, SettingSource, std::less<>> sources;
  // Empty, or one per item (in the order of items): the settings in effect
  // for it, these with what its [[item]] table gave settings of item scope
  // over them; they hold no items of their own.
  std::vector<WatchSettings> item_settings;
};

// The settings in effect for items[index]: its own where an [[item]] table
// gave values of item scope, else the global ones.
const WatchSettings& settings_for_item(const WatchSettings& settings, std::size_t index);

// "SOURCE: VALUE what" about a setting's value, the value shown safely in
// its charset: "--history: /x.jsonl cannot be opened: ..." or
// "/home/me/watch.toml:3: history: /x.jsonl cannot be opened: ...".
std::string value_message(const WatchSettings& settings, std::string_view name,
                          std::string_view value, std::string_view what);

// What the command line asks for: settings to watch with, or text to print
// and an exit code (help and version on stdout with 0; an error on stderr with 2).
struct ParsedCommandLine {
  std::optional<WatchSettings> settings;
  int exit_code = 0;
  std::string message;  // UTF-8, ends in "\n"
  bool message_to_stdout = false;
};

// What the settings depend on besides the arguments, in the system's form.
struct Surroundings {
  // An environment variable; none when unset.
  std::function<std::optional<std::string>(const char* name)> variable;
  std::optional<std::string> home;            // for a path starting with ~
  std::optional<std::string> default_config;  // read, when it exists, without --config
  std::string default_config_rule;            // how --help names it (UTF-8)
};

// This process's environment, home folder and default config file.
Surroundings surroundings_of_this_process();

// args: as the system gives them, args[0] the program. version: the text
// --version prints.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const Surroundings& surroundings, const std::string& version);

// "PRODUCT:INVENTORY[=NAME]" as an item (NAME defaults to "PRODUCT:INVENTORY");
// none when the ids are not decimal digits or the name is empty.
std::optional<WatchItem> parse_item(const std::string& text);

}  // namespace fuelcard::watch
