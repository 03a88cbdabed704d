// The watcher's engine: schedules, the exchange pool, changes, output, alerts.
#include "watcher.h"

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "monitor/inventory.h"
#include "monitor/schedule.h"
#include "monitor/watch_record.h"
#include "output.h"
#include "report.h"

namespace fuelcard::watch {
namespace {

using std::chrono::milliseconds;
using Clock = ScheduleClock;

constexpr milliseconds signal_grace{2000};
constexpr milliseconds status_interval{100};
constexpr std::size_t status_items = 8;

// At most `threads` exchanges at once; each job runs on one of the threads.
class ExchangePool {
 public:
  ExchangePool(std::size_t threads, std::function<void(std::size_t)> job) : job_(std::move(job)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ExchangePool() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  ExchangePool(const ExchangePool&) = delete;
  ExchangePool& operator=(const ExchangePool&) = delete;

  void submit(std::size_t item) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(item);
      ++unfinished_;
    }
    wake_.notify_one();
  }
  // Drops the jobs not yet started; true when no job runs any more.
  bool cancel_queued() {
    const std::lock_guard lock(mutex_);
    unfinished_ -= queue_.size();
    queue_.clear();
    return unfinished_ == 0;
  }
  bool idle() {
    const std::lock_guard lock(mutex_);
    return unfinished_ == 0;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const std::size_t item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      job_(item);
      lock.lock();
      --unfinished_;
    }
  }

  std::function<void(std::size_t)> job_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::size_t> queue_;
  std::size_t unfinished_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

struct ItemState {
  explicit ItemState(Clock::time_point origin, milliseconds period) : schedule(origin, period) {}
  ItemSchedule schedule;
  std::optional<CheckResult> last;
  long long started = 0;
  long long checks = 0;
  long long failures = 0;
  std::deque<std::optional<long long>> recent;
  std::optional<Clock::time_point> in_stock_since;
};

std::optional<std::string> figure_utf8(const CheckResult& result) {
  if (!result.figure) return std::nullopt;
  return gbk_to_utf8(*result.figure);
}

std::optional<std::string> safe_figure(const std::optional<std::string>& figure) {
  if (!figure) return std::nullopt;
  return terminal_safe(*figure);
}

std::string previous_description(const CheckResult& previous, int timeout_seconds) {
  if (previous.outcome == Outcome::stock) return std::to_string(*previous.stock);
  return describe_check(previous, safe_figure(figure_utf8(previous)), timeout_seconds);
}

}  // namespace

Watcher::Watcher(const WatchSettings& settings, AlertTargets alerts, OutputThread& output,
                 bool history)
    : settings_(settings), alerts_(alerts), output_(output), history_(history) {}

void Watcher::request_stop(int exit_code) {
  {
    const std::lock_guard lock(mutex_);
    if (stop_code_ == 0) stop_code_ = exit_code;
  }
  wake_.notify_all();
}

int Watcher::wait_for_stop_code(milliseconds limit) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, limit, [&] { return stop_code_ != 0; });
  return stop_code_;
}

int Watcher::run() {
  const Text url = inventory_url(settings_.host);
  const auto& items = settings_.items;
  const bool show_status = !settings_.quiet && is_terminal(Stream::err);
  OutputThread& output = output_;

  // Items spread evenly over the period, so that many items do not all ask at
  // the same instant.
  const Clock::time_point start = Clock::now();
  std::vector<ItemState> states;
  states.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto offset =
        settings_.period * static_cast<long long>(i) / static_cast<long long>(items.size());
    states.emplace_back(start + offset, settings_.period);
  }

  const std::size_t threads =
      std::min<std::size_t>(static_cast<std::size_t>(settings_.max_in_flight), items.size());
  auto pool = std::make_unique<ExchangePool>(threads, [&](std::size_t index) {
    CheckResult result =
        check_item(url, items[index], settings_.timeout_seconds, checking_platform());
    const auto finished = Clock::now();
    {
      const std::lock_guard lock(mutex_);
      done_.push_back({index, std::move(result), finished});
    }
    wake_.notify_all();
  });

  std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(-0.1, 0.1);
  Totals totals;
  long long in_flight = 0;
  bool until_met = false;
  std::string last_check_time = "-";
  Clock::time_point last_status{};

  const auto warn = [&](std::string line) {
    if (!settings_.quiet) output.warning("fuelcard-watch: " + line + "\n");
  };

  // Everything about one finished check, on the main thread.
  const auto take = [&](Done& done) {
    ItemState& state = states[done.item];
    const WatchItem& item = items[done.item];
    CheckResult& result = done.result;
    --in_flight;
    ++state.checks;
    ++totals.checks;
    if (result.outcome == Outcome::no_answer) ++totals.no_answer;
    if (result.outcome == Outcome::http_error) ++totals.http_error;
    if (result.outcome == Outcome::no_figure) ++totals.no_figure;
    if (is_failure(result.outcome)) ++state.failures;

    const long long skipped_before = state.schedule.skipped();
    const CheckEnd end = state.schedule.finish(done.finished, result, jitter(random));
    const bool more = !settings_.count || state.started < *settings_.count;
    // Ticks after an item's last check are not skipped: none was due.
    if (more) totals.skipped += state.schedule.skipped() - skipped_before;
    const bool in_stock = result.stock && *result.stock >= 1;
    if (state.in_stock_since && !in_stock) {
      totals.in_stock +=
          std::chrono::duration_cast<milliseconds>(done.finished - *state.in_stock_since);
      state.in_stock_since.reset();
    } else if (!state.in_stock_since && in_stock) {
      state.in_stock_since = done.finished;
    }
    state.recent.push_back(result.stock);
    if (state.recent.size() > sparkline_length) state.recent.pop_front();

    const bool change = is_change(state.last ? &*state.last : nullptr, result);
    if (change) ++totals.changes;
    const LocalTime now = local_time_now();
    last_check_time = plain_local_time(now).substr(11);
    if (change || settings_.every) {
      const std::optional<std::string> figure = figure_utf8(result);
      const std::optional<std::string> previous =
          state.last ? figure_utf8(*state.last) : std::nullopt;
      CheckRecord record{rfc3339_time(now), &item, &result, figure, previous};
      const std::string json = json_line(record);
      if (settings_.format == OutputFormat::jsonl) {
        output.json(json);
      } else {
        std::optional<std::string> was;
        if (change && state.last)
          was = previous_description(*state.last, settings_.timeout_seconds);
        output.text(
            text_line(plain_local_time(now), terminal_safe(item.name),
                      describe_check(result, safe_figure(figure), settings_.timeout_seconds), was));
      }
      if (change && history_) output.history(json);
      if (change && (alerts_.hooks != nullptr || alerts_.notifier != nullptr)) {
        ChangeAlert alert;
        alert.item = item.name;
        alert.product = item.product;
        alert.inventory = item.inventory;
        alert.figure = figure.value_or("");
        alert.previous = previous.value_or("");
        alert.outcome = std::string(outcome_name(result.outcome));
        alert.time = record.time;
        alert.stock = result.stock;
        alert.status = result.status;
        if (alerts_.hooks != nullptr) alerts_.hooks->on_change(alert);
        if (alerts_.notifier != nullptr) alerts_.notifier->on_change(alert);
      }
    }
    if (more && end.wait && (end.backoff_started || end.by_retry_after)) {
      const std::string why = describe_check(result, std::nullopt, settings_.timeout_seconds);
      warn(terminal_safe(item.name) + ": " + why + "; next check in " + duration_text(*end.wait) +
           (end.by_retry_after ? " (Retry-After)" : " (backing off)"));
    }
    state.last = std::move(result);
    if (settings_.until_in_stock && state.last->stock &&
        *state.last->stock >= *settings_.until_in_stock) {
      until_met = true;
    }
  };

  const auto draw_status = [&](bool force) {
    if (!show_status) return;
    const auto now = Clock::now();
    if (!force && now - last_status < status_interval) return;
    last_status = now;
    std::vector<ItemStatus> shown;
    for (std::size_t i = 0; i < states.size() && i < status_items; ++i) {
      shown.push_back({terminal_safe(items[i].name),
                       states[i].last ? states[i].last->stock : std::nullopt, states[i].recent,
                       states[i].checks, states[i].failures});
    }
    std::string last = last_check_time;
    if (states.size() > status_items)
      last += " (+" + std::to_string(states.size() - status_items) + " items)";
    output.status(status_line(shown, last, terminal_columns()));
  };

  int exit_code = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::deque<Done> finished;
    finished.swap(done_);
    lock.unlock();
    for (auto& done : finished) take(done);
    if (!finished.empty()) draw_status(false);
    if (output.stdout_broken()) {
      exit_code = 1;
      lock.lock();
      break;
    }
    lock.lock();
    if (stop_code_ != 0 || until_met) break;

    // Start what is due; find when the next one is.
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (std::size_t i = 0; i < states.size(); ++i) {
      ItemState& state = states[i];
      if (state.schedule.in_flight()) continue;
      if (settings_.count && state.started >= *settings_.count) continue;
      if (state.schedule.next_due() <= now) {
        state.schedule.start();
        ++state.started;
        ++in_flight;
        pool->submit(i);
        continue;
      }
      if (!next || state.schedule.next_due() < *next) next = state.schedule.next_due();
    }
    if (in_flight == 0 && !next) break;  // every item has had its count
    const auto has_news = [&] { return stop_code_ != 0 || !done_.empty(); };
    if (next) {
      wake_.wait_until(lock, *next, has_news);
    } else {
      wake_.wait(lock, has_news);
    }
  }
  const int stop_code = stop_code_;
  lock.unlock();

  if (stop_code != 0 && exit_code == 0) {
    // A signal: no new checks; those in flight get a short grace.
    exit_code = stop_code;
    pool->cancel_queued();
    const auto until = Clock::now() + signal_grace;
    lock.lock();
    while (!pool->idle() && Clock::now() < until) {
      wake_.wait_until(lock, std::min(until, Clock::now() + milliseconds(20)),
                       [&] { return !done_.empty(); });
      std::deque<Done> finished;
      finished.swap(done_);
      lock.unlock();
      for (auto& done : finished) take(done);
      lock.lock();
    }
    lock.unlock();
    if (alerts_.hooks != nullptr) {
      alerts_.hooks->stop(std::chrono::duration_cast<milliseconds>(
          std::max(Clock::duration(0), until - Clock::now())));
    }
  } else if (exit_code == 0) {
    exit_code = settings_.until_in_stock && !until_met ? 3 : 0;
    pool->cancel_queued();
    // The alert of the change that ended the watch is never lost: pending
    // and running hooks finish (each within its own limit), unless a signal
    // comes meanwhile.
    if (alerts_.hooks != nullptr) {
      while (!alerts_.hooks->drain(milliseconds(100))) {
        if (const int code = wait_for_stop_code(milliseconds(0)); code != 0) {
          exit_code = code;
          alerts_.hooks->stop(signal_grace);
          break;
        }
      }
    }
    if (alerts_.notifier != nullptr) alerts_.notifier->drain(signal_grace);
  }

  const auto end = Clock::now();
  for (auto& state : states) {
    totals.skipped += state.schedule.skipped_while_running(end);
    if (state.in_stock_since) {
      totals.in_stock += std::chrono::duration_cast<milliseconds>(end - *state.in_stock_since);
    }
  }
  // The status line goes for good before the summary takes its place.
  output.finish();
  if (!settings_.quiet) output.warning(summary_line(totals));
  output.finish();
  if (!pool->idle()) end_process(exit_code);  // an exchange still hangs
  return exit_code;
}

}  // namespace fuelcard::watch
