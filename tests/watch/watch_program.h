// The real fuelcard-watch run by end-to-end tests (FUELCARD_WATCH_PATH names
// it): one run to its end with what it wrote, its JSON lines, a temporary
// path for its files, and the summary's figures read back.
//
// Threading: each run belongs to the test that made it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

namespace fuelcard::watch_tests {

inline const std::string watch_program = FUELCARD_WATCH_PATH;

struct WatchRun {
  int exit_code;
  std::string out, err;
  long peak_rss_kb;
};

// Every watcher started here looks for its default config file in an empty
// folder, never in the user's own.
inline void hide_users_config() {
  static const bool hidden = [] {
    static const TempFolder empty;
    return ::setenv("XDG_CONFIG_HOME", empty.path().c_str(), 1) == 0;
  }();
  (void)hidden;
}

inline WatchRun watch(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {}) {
  hide_users_config();
  ChildProcess child(watch_program, args, environment);
  const int code = child.wait();
  return {code, child.out(), child.err(), child.peak_rss_kb()};
}

inline std::vector<nlohmann::ordered_json> json_lines(const std::string& out) {
  std::vector<nlohmann::ordered_json> objects;
  for (const auto& line : lines_of(out)) objects.push_back(nlohmann::ordered_json::parse(line));
  return objects;
}

inline std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/fuelcard-watch-" + std::to_string(::getpid()) + "-" +
         name;
}

// The number before `what` in the summary line ("12 checks", "3 changes");
// none without a summary that says it.
inline std::optional<long long> summary_count(const std::string& err, const std::string& what) {
  for (const std::string& line : lines_of(err)) {
    // "fuelcard-watch: 12 checks, 3 failures (...), ..."
    if (line.rfind("fuelcard-watch: ", 0) != 0 || line.find(" failure") == std::string::npos) {
      continue;
    }
    const std::size_t at = line.find(" " + what);
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
    if (start == at) return std::nullopt;
    return std::stoll(line.substr(start, at - start));
  }
  return std::nullopt;
}

}  // namespace fuelcard::watch_tests
