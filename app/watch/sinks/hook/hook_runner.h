// --on-change: runs the user's program on each change of an item, directly
// (never through a shell), with the arguments ITEM FIGURE PREVIOUS OUTCOME
// and FUELCARD_* variables added to the inherited environment (see
// hook_values.h). At most one run per item at a time; a change that comes
// while its item's run goes on waits, replaced by any later one (it is
// counted as merged into the latest pending change), and starts when that
// run ends. A run past the run limit is ended (terminate, then kill). A
// program that cannot be started, a non-zero exit or an ended run gives one
// warning line. The runs' stdin is the null device and their stdout goes to
// the watcher's stderr, so a chatty program never mixes into its output.
//
// Threading: on_change and on_event may be called from any thread; drain and
// stop from one thread at a time. The WarningSink is called from the
// runner's own thread, one whole line per call.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sinks/change_alert.h"
#include "sinks/sink.h"
#include "sinks/sink_context.h"

namespace fuelcard::watch {

class HookRunner final : public Sink {
 public:
  static constexpr std::chrono::milliseconds default_run_limit{60'000};
  // Time between asking an over-long run to end (SIGTERM) and killing it.
  static constexpr std::chrono::milliseconds default_kill_after{2'000};

  HookRunner(std::string program, WarningSink warn,
             std::chrono::milliseconds run_limit = default_run_limit,
             std::chrono::milliseconds kill_after = default_kill_after);
  // Ends whatever still runs, as stop(0 ms) does.
  ~HookRunner() override;
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  // Hands one change over; returns at once.
  void on_change(const ChangeAlert& alert);
  // The change events, as on_change.
  void on_event(const EventPtr& event) override;
  // Waits until no run is pending or running, at most `limit`; true when all
  // have ended. Runs still start and end as usual meanwhile.
  bool drain(std::chrono::milliseconds limit) override;
  // No further changes are taken; waits at most `grace` for pending and
  // running runs, then drops the pending ones and ends the running ones.
  // Returns once every started program has been reaped.
  void stop(std::chrono::milliseconds grace) override;
  // The changes merged into a later pending one, for the summary.
  SinkReport report() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The runner when --on-change names a program; an error when that program
// cannot be run (missing, not a file, not executable), found out at start.
MadeSink make_hook_sink(const SinkContext& context);

}  // namespace fuelcard::watch
