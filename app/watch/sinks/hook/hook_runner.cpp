// HookRunner: one supervising thread starts the runs, polls them for their
// end (waitpid on their own pids, no SIGCHLD handler), ends those past the
// limit and hands each item's waiting change over when its run ends.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "sinks/hook/hook_process.h"
#include "sinks/hook/hook_runner.h"
#include "sinks/hook/hook_values.h"

namespace fuelcard::watch {
namespace {

using Clock = std::chrono::steady_clock;

// How often running programs are looked at.
constexpr std::chrono::milliseconds poll_period{10};
// Time between asking a run to end and killing it at stop, where the watcher
// is about to exit.
constexpr std::chrono::milliseconds kill_after_at_stop{200};

struct Run {
  std::string item;
  std::optional<HookProcess> process;  // empty while being started
  Clock::time_point started;
  std::optional<Clock::time_point> terminated;
  bool over_limit = false;  // ended for running too long, not for the exit
};

// "60 s" or "200 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                   : std::to_string(limit.count()) + " ms";
}

}  // namespace

struct HookRunner::State {
  std::string program;
  WarningSink warn;
  std::chrono::milliseconds run_limit;
  std::chrono::milliseconds kill_after;

  std::mutex mutex;
  std::condition_variable changed;             // wakes the supervisor
  std::condition_variable idle;                // wakes drain and stop
  std::map<std::string, ChangeAlert> pending;  // by item key: the latest change not yet started
  std::map<std::string, Run> running;          // by item key
  bool closed = false;                         // no further changes taken
  bool ending = false;                         // pending dropped, runs ended
  bool joined = false;
  long long merged = 0;  // changes replaced by a later one before they ran
  std::thread supervisor;

  bool is_idle() const { return pending.empty() && running.empty(); }
  void supervise();
  void warn_all(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) warn(line);
  }
};

void HookRunner::State::supervise() {
  block_signals_on_this_thread();
  std::unique_lock lock(mutex);
  for (;;) {
    std::vector<std::string> warnings;

    // Start the waiting change of every item without a run, outside the lock
    // so that on_change never waits for a program to start.
    if (!ending) {
      std::vector<ChangeAlert> starting;
      for (auto it = pending.begin(); it != pending.end();) {
        if (running.count(it->first) != 0) {
          ++it;
          continue;
        }
        running[it->first] = Run{it->second.item, std::nullopt, Clock::now(), std::nullopt, false};
        starting.push_back(std::move(it->second));
        it = pending.erase(it);
      }
      if (!starting.empty()) {
        lock.unlock();
        std::vector<std::pair<std::string, HookStart>> started;
        for (const ChangeAlert& alert : starting) {
          started.emplace_back(item_key(alert),
                               start_hook(program, hook_arguments(alert), hook_environment(alert)));
        }
        lock.lock();
        for (auto& [key, start] : started) {
          if (start.process) {
            running[key].process = start.process;
            running[key].started = Clock::now();
          } else {
            warnings.push_back("on-change program " + program + " for " + running[key].item +
                               " could not be started: " + start.error);
            running.erase(key);
          }
        }
      }
    }

    // Reap what has ended; end what ran too long (or everything at stop).
    const auto now = Clock::now();
    for (auto it = running.begin(); it != running.end();) {
      Run& run = it->second;
      if (!run.process) {
        ++it;
        continue;
      }
      if (const auto end = poll_hook(*run.process)) {
        const std::string& item = run.item;
        if (run.over_limit) {
          warnings.push_back("on-change program " + program + " for " + item + " ran past " +
                             duration_text(run_limit) + " and was ended");
        } else if (run.terminated) {
          warnings.push_back("on-change program " + program + " for " + item +
                             " was ended at exit");
        } else if (!end->success) {
          warnings.push_back("on-change program " + program + " for " + item +
                             " failed: " + end->how);
        }
        it = running.erase(it);
        continue;
      }
      const auto wait = ending ? std::min(kill_after, kill_after_at_stop) : kill_after;
      if (!run.terminated && (ending || now - run.started >= run_limit)) {
        terminate_hook(*run.process);
        run.terminated = now;
        run.over_limit = !ending;
      } else if (run.terminated && now - *run.terminated >= wait) {
        kill_hook(*run.process);
      }
      ++it;
    }
    if (ending) pending.clear();

    if (!warnings.empty()) {
      lock.unlock();
      warn_all(warnings);
      lock.lock();
    }
    if (is_idle()) idle.notify_all();
    if (ending && running.empty()) return;

    const bool startable = !ending && std::any_of(pending.begin(), pending.end(), [&](auto& p) {
      return running.count(p.first) == 0;
    });
    if (startable) continue;
    if (running.empty()) {
      changed.wait(lock);
    } else {
      changed.wait_for(lock, poll_period);
    }
  }
}

HookRunner::HookRunner(std::string program, WarningSink warn, std::chrono::milliseconds run_limit,
                       std::chrono::milliseconds kill_after)
    : state_(std::make_unique<State>()) {
  state_->program = std::move(program);
  state_->warn = std::move(warn);
  state_->run_limit = run_limit;
  state_->kill_after = kill_after;
  state_->supervisor = std::thread([state = state_.get()] { state->supervise(); });
}

HookRunner::~HookRunner() { stop(std::chrono::milliseconds(0)); }

void HookRunner::on_change(const ChangeAlert& alert) {
  bool startable = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    const std::string key = item_key(alert);
    const bool fresh = state_->pending.insert_or_assign(key, alert).second;
    if (!fresh) ++state_->merged;
    // While the item's run goes on, the supervisor finds the change when it
    // looks at that run next; waking it would only cost time.
    startable = state_->running.count(key) == 0;
  }
  if (startable) state_->changed.notify_one();
}

void HookRunner::on_event(const EventPtr& event) {
  if (event->kind == EventKind::change) on_change(change_alert_of(*event));
}

SinkReport HookRunner::report() const {
  SinkReport report;
  std::lock_guard lock(state_->mutex);
  if (state_->merged > 0) {
    report.summary.push_back("on-change: " + std::to_string(state_->merged) +
                             (state_->merged == 1 ? " change" : " changes") +
                             " merged into the latest pending change");
  }
  return report;
}

bool HookRunner::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [&] { return state_->is_idle(); });
}

void HookRunner::stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(state_->mutex);
    if (state_->joined) return;
    state_->closed = true;
    state_->idle.wait_for(lock, grace, [&] { return state_->is_idle(); });
    state_->ending = true;
    state_->joined = true;
  }
  state_->changed.notify_one();
  state_->supervisor.join();
}

MadeSink make_hook_sink(const SinkContext& context) {
  const std::string& program = context.settings->on_change;
  if (program.empty()) return {};
  if (const auto problem = hook_program_problem(program)) {
    return {nullptr, value_message(*context.settings, "on_change", program, "cannot be run: " + *problem)};
  }
  return {std::make_unique<HookRunner>(program, context.warn), {}};
}

}  // namespace fuelcard::watch
