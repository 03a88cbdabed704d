// Where the engine's events go. Each kind of output (stdout, the history
// file, the status line, hooks, desktop notifications, push targets, the live
// page) is one Sink. A sink never holds the engine up: on_event only queues,
// and the sink does its work on a thread (or a queue) of its own, bounded,
// dropping and counting what does not fit rather than blocking.
//
// Threading: on_event is called from the engine's thread only, in event
// order; drain and stop from one thread at a time (the main thread at the
// end). A sink's failures go to its WarningSink, from any of its threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/event.h"

namespace fuelcard::watch {

// Receives one whole warning line (UTF-8, no line end) from any thread. What a
// sink reports there is a failure a person must see (a hook that failed, a
// push not delivered, a history write lost): --quiet never hides it.
using WarningSink = std::function<void(std::string_view line)>;

// What a sink tells at the end of a run.
struct SinkReport {
  // Something handed to it was lost (a history line, a stdout line): the
  // run's exit code says so unless a signal ended it.
  bool lost_output = false;
  // Parts of the summary line, each after a comma ("2 changes merged ...").
  std::vector<std::string> summary;
};

class Sink {
 public:
  virtual ~Sink() = default;

  // Takes one event; returns at once.
  virtual void on_event(const EventPtr& event) = 0;
  // Waits until everything handed over so far is delivered (or given up),
  // at most `limit`; true when nothing is left.
  virtual bool drain(std::chrono::milliseconds limit) = 0;
  // Takes no more events; finishes what it can within `grace`, drops the
  // rest, and returns with its threads ended (a thread stuck in a write to a
  // stream nobody reads, or to a disk that does not answer, is left behind
  // holding only its own state, for the process's end).
  virtual void stop(std::chrono::milliseconds grace) = 0;
  // Its end-of-run report; asked after drain or stop. Nothing by default.
  virtual SinkReport report() const { return {}; }
};

}  // namespace fuelcard::watch
