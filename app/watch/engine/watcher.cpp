// The engine's loop: start what is due, deliver what has finished, wait.
#include "engine/watcher.h"

#include <algorithm>
#include <random>

#include "monitor/inventory.h"
#include "platform/platform.h"

namespace fuelcard::watch {
namespace {

std::function<double()> random_jitter() {
  auto random = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [random] { return std::uniform_real_distribution<double>(-0.1, 0.1)(*random); };
}

ItemRules rules_of(const WatchSettings& settings) {
  ItemRules rules;
  rules.period = settings.period;
  rules.longest_backoff = settings.max_backoff;
  rules.count = settings.count;
  rules.in_stock_at = settings.until_in_stock.value_or(1);
  rules.timeout_seconds = settings.timeout_seconds;
  return rules;
}

}  // namespace

Watcher::Watcher(const WatchSettings& settings, WatchParts parts)
    : settings_(settings), parts_(std::move(parts)), sessions_(settings.items.size()) {
  if (!parts_.jitter) parts_.jitter = random_jitter();
  if (parts_.reach.size() != settings.items.size()) {
    parts_.reach.clear();
    for (std::size_t i = 0; i < settings.items.size(); ++i) {
      parts_.reach.push_back({plain_check_options(settings_for_item(settings, i)), {}, {}});
    }
  }
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    sessions_[i].cookies = parts_.reach[i].start_cookies;
    delivered_cookies_.push_back(parts_.reach[i].start_cookies);
  }
  const std::size_t threads =
      std::clamp<std::size_t>(static_cast<std::size_t>(std::max(settings.max_in_flight, 1)), 1,
                              std::max<std::size_t>(settings.items.size(), 1));
  // An item's kept request object outlives one check, so each pool thread
  // stays in its apartment (Windows) for its whole life. The scope is a local
  // of the thread's service, not a thread_local: the 32-bit MinGW runtime
  // may free a thread_local's storage before running its destructor, which
  // then calls through whatever the freed memory holds by then.
  pool_ = std::make_unique<ExchangePool>(
      threads, [this](std::size_t item) { exchange(item); },
      [platform = parts_.platform](const ExchangePool::Service& serve) {
        const ApartmentScope apartment(*platform);
        serve();
      });
}

Watcher::~Watcher() {
  // The request objects go while the exchange threads still hold their
  // apartment (Windows), then the threads.
  sessions_.clear();
  pool_.reset();
}

void Watcher::request_stop(int exit_code) {
  const auto now = parts_.clock->now();
  {
    const std::lock_guard lock(mutex_);
    if (!stop_) stop_ = StopRequest{exit_code, now + sinks_grace};
  }
  wake_.notify_all();
}

std::optional<StopRequest> Watcher::stop_request() const {
  const std::lock_guard lock(mutex_);
  return stop_;
}

void Watcher::exchange(std::size_t item) {
  CheckResult result = check_item(settings_.items[item], parts_.reach[item].options,
                                  sessions_[item], *parts_.platform);
  Done done{item, std::move(result), parts_.clock->now(), parts_.clock->local_now()};
  {
    const std::lock_guard lock(mutex_);
    done_.push_back(std::move(done));
  }
  wake_.notify_all();
}

void Watcher::make_trackers() {
  // Items spread evenly over the period, so that many items do not all ask
  // at the same instant.
  const auto start = parts_.clock->now();
  ItemRules rules = rules_of(settings_);
  const auto items = static_cast<long long>(settings_.items.size());
  for (long long i = 0; i < items; ++i) {
    rules.insecure = parts_.reach[static_cast<std::size_t>(i)].options.connection.insecure;
    trackers_.emplace_back(static_cast<std::size_t>(i),
                           settings_.items[static_cast<std::size_t>(i)],
                           start + settings_.period * i / items, rules);
  }
}

RunEnd Watcher::run() {
  make_trackers();
  std::unique_lock lock(mutex_);
  for (;;) {
    deliver_finished(lock);
    if (stop_ || until_met_) break;
    const auto next = start_due_checks();
    if (!next && in_flight_ == 0) break;  // every item has had its count
    parts_.clock->wait(lock, wake_, next, [&] { return stop_ || !done_.empty(); });
  }
  const auto watching_ended = parts_.clock->now();
  if (stop_) let_exchanges_finish(lock);
  lock.unlock();
  write_jars();
  parts_.board->mark_stopped();
  return end_of_run(watching_ended);
}

void Watcher::deliver_finished(std::unique_lock<std::mutex>& lock) {
  while (!done_.empty()) {
    std::deque<Done> finished;
    finished.swap(done_);
    lock.unlock();
    for (auto& done : finished) deliver(done);
    lock.lock();
  }
}

void Watcher::deliver(Done& done) {
  --in_flight_;
  // Small and rare: written here rather than on a thread of its own.
  if (done.result.cookies_changed) {
    delivered_cookies_[done.item] = sessions_[done.item].cookies;
    if (!parts_.reach[done.item].jar.empty()) write_jar_or_warn(parts_.reach[done.item].jar);
  }
  ItemTracker& tracker = trackers_[done.item];
  const auto events =
      tracker.finish(done.result, done.finished, done.local, parts_.jitter(), last_event_id_);
  // The board first: a sink that reads it on an event sees that event's check.
  parts_.board->publish(done.item, tracker.snapshot(), last_event_id_);
  for (const EventPtr& event : events) {
    for (Sink* sink : parts_.sinks) sink->on_event(event);
  }
  if (settings_.until_in_stock && tracker.in_stock()) until_met_ = true;
}

std::optional<ScheduleClock::time_point> Watcher::start_due_checks() {
  const auto now = parts_.clock->now();
  std::optional<ScheduleClock::time_point> next;
  for (std::size_t i = 0; i < trackers_.size(); ++i) {
    const auto due = trackers_[i].next_due();
    if (!due) continue;
    if (*due <= now) {
      trackers_[i].start();
      ++in_flight_;
      pool_->submit(i);
    } else if (!next || *due < *next) {
      next = due;
    }
  }
  return next;
}

void Watcher::let_exchanges_finish(std::unique_lock<std::mutex>& lock) {
  in_flight_ -= static_cast<long long>(pool_->cancel_queued().size());
  const auto until = stop_->deadline - sinks_grace + exchange_grace;
  while (in_flight_ > 0 && parts_.clock->now() < until) {
    parts_.clock->wait(lock, wake_, until, [&] { return !done_.empty(); });
    deliver_finished(lock);
  }
}

void Watcher::write_jar_or_warn(const std::string& jar) {
  if (write_jar(jar, parts_.reach, delivered_cookies_)) return;
  if (std::find(unwritable_jars_.begin(), unwritable_jars_.end(), jar) != unwritable_jars_.end()) {
    return;
  }
  unwritable_jars_.push_back(jar);
  if (parts_.warn) parts_.warn("--cookie-jar: " + native_to_utf8(jar) + " cannot be written");
}

void Watcher::write_jars() {
  std::vector<std::string> written;
  for (const ItemReach& reach : parts_.reach) {
    if (reach.jar.empty() ||
        std::find(written.begin(), written.end(), reach.jar) != written.end()) {
      continue;
    }
    write_jar_or_warn(reach.jar);
    written.push_back(reach.jar);
  }
}

RunEnd Watcher::end_of_run(ScheduleClock::time_point watching_ended) const {
  RunEnd end;
  for (const ItemTracker& tracker : trackers_) tracker.add_to(end.totals, watching_ended);
  end.exchanges_left = in_flight_ > 0;
  end.stop = stop_request();
  if (end.stop) {
    end.exit_code = end.stop->exit_code;
  } else if (!until_met_) {
    const bool failed = std::any_of(trackers_.begin(), trackers_.end(),
                                    [](const ItemTracker& t) { return t.last_check_failed(); });
    end.exit_code = failed ? 4 : settings_.until_in_stock ? 3 : 0;
  }
  return end;
}

}  // namespace fuelcard::watch
