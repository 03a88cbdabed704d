// The watcher's engine: the per-item schedules on the main thread, a pool of
// at most --max-in-flight threads for the exchanges, change detection, the
// output thread and the alerts, and the way it ends (count, stock, signal).
//
// Threading: run() is called once, on the main thread, which never waits on
// the network; request_stop may be called from any thread (the signal thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "alerts.h"
#include "monitor/schedule.h"
#include "cli/options.h"
#include "output.h"

namespace fuelcard::watch {

// Where the alerts of changes go; either may be absent.
struct AlertTargets {
  HookRunner* hooks = nullptr;
  DesktopNotifier* notifier = nullptr;
};

class Watcher {
 public:
  // history: whether changes go to the output's history file too.
  Watcher(const WatchSettings& settings, AlertTargets alerts, OutputThread& output, bool history);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches until the settings or a stop request end it; returns the exit
  // code. May end the process itself when exchanges still hang at the end.
  int run();
  // Stop starting checks; run() ends with this exit code (the first one given).
  void request_stop(int exit_code);

 private:
  struct Done {
    std::size_t item;
    CheckResult result;
    ScheduleClock::time_point finished;
  };
  int wait_for_stop_code(std::chrono::milliseconds limit);

  const WatchSettings& settings_;
  AlertTargets alerts_;
  OutputThread& output_;
  bool history_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Done> done_;
  int stop_code_ = 0;
};

}  // namespace fuelcard::watch
