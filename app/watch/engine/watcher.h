// The watcher's engine: the items' schedules on the calling thread, a pool of
// at most --max-in-flight threads for the exchanges, one ItemTracker per
// item, and the events of every finished check handed to the sinks, each
// item's snapshot to the board. It takes its request objects, its clock and
// its sinks from outside, so a test drives it in-process.
//
// A run ends when every item has had its --count, when an item reaches
// --until-in-stock, or at a stop request (a signal, a stdout that broke):
// then no check starts any more, and those in flight get a short grace.
//
// Threading: run() is called once, on one thread, which never waits on the
// network and is the only one calling the sinks' on_event; request_stop and
// stop_request may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cli/options.h"
#include "engine/exchange_pool.h"
#include "engine/item_tracker.h"
#include "engine/reach.h"
#include "engine/status_snapshot.h"
#include "engine/watch_clock.h"
#include "report/summary.h"
#include "sinks/sink.h"
#include "web/automation.h"

namespace fuelcard::watch {

// What the engine works with, all owned by the caller and outliving the run.
struct WatchParts {
  const AutomationPlatform* platform = nullptr;  // where the request objects come from
  WatchClock* clock = nullptr;
  std::vector<Sink*> sinks;        // in the order they get each event
  SnapshotBoard* board = nullptr;  // made for the settings' items
  // The jitter of each back-off wait, in [-0.1, 0.1]; empty for random.
  std::function<double()> jitter;
  // How each item reaches its shop (plan_reach); empty: plain_check_options.
  std::vector<ItemReach> reach;
  // Told once per jar when it cannot be written; empty: nobody.
  WarningSink warn;
};

// A stop request: its exit code and the time by which the sinks must be done.
struct StopRequest {
  int exit_code = 0;
  ScheduleClock::time_point deadline;
};

struct RunEnd {
  // 0: --until-in-stock met, or --count done with every item's last check
  // answered; 3: --count ran out before --until-in-stock was met; 4: --count
  // ran out and some item's last check failed; else the stop request's code.
  int exit_code = 0;
  std::optional<StopRequest> stop;
  Totals totals;                // up to the moment watching stopped
  bool exchanges_left = false;  // an exchange still hangs on a pool thread
};

class Watcher {
 public:
  // A stop request ends the watch within this.
  static constexpr std::chrono::milliseconds stop_grace{2000};
  // Of it, the exchanges still in flight get this much after the request,
  static constexpr std::chrono::milliseconds exchange_grace{1500};
  // and the sinks (the history first, then stdout, the hooks) are done by
  // this, its deadline; the rest is the summary's and the process's end.
  static constexpr std::chrono::milliseconds sinks_grace{1800};
  static_assert(exchange_grace < sinks_grace && sinks_grace < stop_grace);

  Watcher(const WatchSettings& settings, WatchParts parts);
  // Joins the exchange threads: none may hang any more.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  RunEnd run();
  // Stops starting checks; the run ends with this exit code (the first one given).
  void request_stop(int exit_code);
  std::optional<StopRequest> stop_request() const;

 private:
  struct Done {
    std::size_t item;
    CheckResult result;
    ScheduleClock::time_point finished;
    LocalTime local;
  };
  void make_trackers();
  void exchange(std::size_t item);
  void deliver_finished(std::unique_lock<std::mutex>& lock);
  void deliver(Done& done);
  std::optional<ScheduleClock::time_point> start_due_checks();
  void let_exchanges_finish(std::unique_lock<std::mutex>& lock);
  RunEnd end_of_run(ScheduleClock::time_point watching_ended) const;
  void write_jars();
  void write_jar_or_warn(const std::string& jar);

  const WatchSettings& settings_;
  WatchParts parts_;
  // Each item's session is used by one exchange at a time, and by the
  // engine's thread only while the item has none in flight.
  std::vector<ItemSession> sessions_;
  // Each item's cookies as its last delivered check left them: what the
  // jars are written from, on the engine's thread, while other items of the
  // same jar may be in an exchange.
  std::vector<Text> delivered_cookies_;
  std::vector<std::string> unwritable_jars_;  // warned about
  std::vector<ItemTracker> trackers_;
  std::uint64_t last_event_id_ = 0;
  long long in_flight_ = 0;  // started and not yet delivered
  bool until_met_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Done> done_;
  std::optional<StopRequest> stop_;
  // Last: its threads are joined before anything they use goes.
  std::unique_ptr<ExchangePool> pool_;
};

}  // namespace fuelcard::watch
