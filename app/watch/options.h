// The watcher's settings from the command line and the config file: every
// option checked, with one clear line naming the option (or the file, line
// and setting) when something is wrong.
//
// Threading: plain functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "monitor/check.h"

namespace fuelcard::watch {

enum class OutputFormat { text, jsonl };

struct WatchSettings {
  std::string host;  // plain host[:port]
  std::vector<WatchItem> items;
  std::chrono::milliseconds period{1000};
  int timeout_seconds = 15;
  std::chrono::milliseconds max_backoff{60'000};  // the longest back-off wait
  bool every = false;
  OutputFormat format = OutputFormat::text;
  std::string history;  // UTF-8 path; empty for none
  std::optional<long long> until_in_stock;
  std::optional<long long> count;
  std::string on_change;  // program; empty for none
  bool notify = false;
  // Exchanges at once; by default the number of items, at least 16 and at
  // most 256, so that hanging items never take every slot.
  int max_in_flight = 16;
  bool quiet = false;
};

// What the command line asks for: settings to watch with, or text to print
// and an exit code (help and version on stdout with 0; an error on stderr with 2).
struct ParsedCommandLine {
  std::optional<WatchSettings> settings;
  int exit_code = 0;
  std::string message;  // UTF-8, ends in "\n"
  bool message_to_stdout = false;
};

// args: UTF-8, args[0] the program. environment_host: FUELCARD_SHOP_HOST, if set.
// version: the text --version prints.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::optional<std::string>& environment_host,
                                     const std::string& version);

// "PRODUCT:INVENTORY[=NAME]" as an item (NAME defaults to "PRODUCT:INVENTORY");
// none when the ids are not decimal digits or the name is empty.
std::optional<WatchItem> parse_item(const std::string& text);

}  // namespace fuelcard::watch
