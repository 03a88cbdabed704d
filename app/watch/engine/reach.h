// How each item reaches its shop: its CheckOptions (address, trust, proxy,
// headers, time-outs), the cookies its session starts with and the jar they
// go back to, made once from the settings before watching starts.
//
// Threading: plain functions over values; plan_reach reads the files named.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "monitor/check.h"

namespace fuelcard::watch {

struct ItemReach {
  CheckOptions options;
  Text start_cookies;  // "a=1; b=2" from the cookie file; a secret
  std::string jar;     // the cookie jar's path; empty: none
};

struct ReachPlan {
  std::vector<ItemReach> items;  // one per item, in the settings' order
  std::vector<std::string> warnings;
  std::string error;  // a setting that cannot be used (exit 2); empty when none
};

using Variable = std::function<std::optional<std::string>(const char* name)>;

// The plan for the settings' items. `variable` gives FUELCARD_PROXY_PASSWORD;
// `now` (seconds since 1970) chooses the cookie file's unexpired cookies.
ReachPlan plan_reach(const WatchSettings& settings, const Variable& variable, std::int64_t now);

// The plan with this process's environment and clock; its warnings, and
// the open-files limit raised for the items (warned when it cannot be), given
// to `warn`. Watching starts only when the plan's error is empty.
ReachPlan start_reach(const WatchSettings& settings,
                      const std::function<void(std::string_view)>& warn);

// Default options for the item's settings alone (no files read).
CheckOptions plain_check_options(const WatchSettings& settings);

// A proxy URL as it may be shown: any password in it as ***
// ("http://user:***@host:port").
std::string shown_proxy(std::string_view url);

// The jar's cookies of every item written with it (`cookies`: each item's
// session cookies), as write_cookie_file.
bool write_jar(const std::string& jar, const std::vector<ItemReach>& reach,
               const std::vector<Text>& cookies);

}  // namespace fuelcard::watch
