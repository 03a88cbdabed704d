// Collects the alerts' warning lines in tests, from any thread.
//
// Threading: sink() may be called from any thread; lines are guarded.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sinks/sink.h"

namespace fuelcard::watch::fixtures {

struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
  WarningSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

}  // namespace fuelcard::watch::fixtures
