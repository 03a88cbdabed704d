// What every kind of sink may be made from, and what making one gives. Each
// kind offers one function `make_..._sink(const SinkContext&)`; make_sinks
// calls them in turn.
//
// Threading: made and used on the main thread before watching begins.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <string>

#include "engine/status_snapshot.h"
#include "cli/options.h"
#include "sinks/console_writer.h"
#include "sinks/sink.h"

namespace fuelcard::watch {

struct SinkContext {
  const WatchSettings* settings = nullptr;
  const SnapshotBoard* board = nullptr;
  // stderr, and stdout too when both are the one terminal the status line is on.
  std::shared_ptr<ConsoleWriter> console;
  bool status_line = false;  // stderr is a terminal and not --quiet
  WarningSink warn;          // failures a person must see; --quiet never hides them
  std::function<void(int exit_code)> request_stop;  // ends the watch
  // Each push's end by the target's kind, for the live page's metrics; may be empty.
  std::function<void(std::string_view kind, std::string_view end)> push_tally;
};

// A sink, none when the settings do not ask for it, or why it cannot be made
// (then nothing is watched: exit 2).
struct MadeSink {
  std::unique_ptr<Sink> sink;
  std::string error;  // "--history: FILE cannot be opened: reason"
};

}  // namespace fuelcard::watch
