// The config file: read whole when it is at most max_config_bytes and nests
// at most max_config_depth levels (both checked before the TOML parser sees
// it, whose recursion a deep file would overflow), then every key through
// the settings table.
//
// Threading: plain functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/setting_table.h"
#include "sinks/push/push_target.h"

namespace fuelcard::watch {

inline constexpr std::size_t max_config_bytes = 1 << 20;
inline constexpr std::size_t max_config_depth = 64;

// A [[push]] table as written, resolved with the --push URLs.
struct PushEntry {
  std::string url;
  PushFields fields;
  std::string where;  // "FILE:LINE: push"
};

struct ConfigValues {
  std::vector<PushEntry> push;            // the [[push]] tables, in order
  std::vector<Given> settings;            // the top level's, the items among them
  std::vector<std::vector<Given>> items;  // for each [[item]], its own values of item scope
};

struct ConfigRead {
  ConfigValues values;
  std::optional<std::string> error;  // the line for the user (UTF-8), without the program's name
};

// Reads the config file at `path` (in the system's form). A missing file is
// an error only when `must_exist`; else it gives no values.
ConfigRead read_config_file(const std::string& path, bool must_exist,
                            std::span<const Setting> table, const std::optional<std::string>& home);

// The first line (from 1) where `toml` nests deeper than `max_depth` levels,
// counting tables, arrays, inline tables and each part of a dotted key;
// none when it never does.
std::optional<std::size_t> line_nested_too_deep(std::string_view toml, std::size_t max_depth);

}  // namespace fuelcard::watch
