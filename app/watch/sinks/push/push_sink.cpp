// A push target's sink: the engine's thread queues, the sink's thread plans,
// waits out cooldowns and retries, and delivers.
#include "sinks/push/push_sink.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "sinks/push/push_request.h"
#include "text/random.h"

namespace fuelcard::watch {
namespace {

using std::chrono::milliseconds;

std::string target_name(const PushTarget& target) {
  return "push target " + std::to_string(target.number) + " (" + target.shown + ")";
}

// A value in [-0.1, 0.1] from the thread's generator.
double retry_jitter() { return static_cast<double>(random_int(0, 2000) - 1000) / 10000.0; }

bool rules_take_item(const PushRules& rules, const Event& event) {
  return rules.items.empty() ||
         std::find(rules.items.begin(), rules.items.end(), event.item.name) != rules.items.end();
}

class PushSink final : public Sink {
 public:
  PushSink(PushTarget target, const AutomationPlatform& platform, WarningSink warn,
           PushSinkOptions options)
      : target_(std::move(target)),
        name_(target_name(target_)),
        platform_(platform),
        warn_(std::move(warn)),
        clock_(std::move(options.clock)),
        tally_(std::move(options.tally)),
        queue_limit_(std::max<std::size_t>(options.queue_limit, 1)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PushSink() override {
    stop(milliseconds(0));
    if (thread_.joinable()) thread_.join();
  }
  PushSink(const PushSink&) = delete;
  PushSink& operator=(const PushSink&) = delete;

  void on_event(const EventPtr& event) override {
    // Plain checks tell the plan nothing; other items' events are not ours.
    if (!event || event->kind == EventKind::check || !rules_take_item(target_.rules, *event)) {
      return;
    }
    const PushTime at = clock_.now();
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return;
      if (queue_.size() >= queue_limit_) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back({event, at});
    }
    wake_.notify_all();
  }

  bool drain(milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return is_idle(); });
  }

  // A push under way ends by its own time-out, which may be longer than the
  // grace: past the grace it is left to end on the sink's thread, and the
  // destructor waits for that (the process may end first).
  void stop(milliseconds grace) override {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    {
      std::unique_lock lock(mutex_);
      closed_ = true;
      wake_.notify_all();
      idle_.wait_until(lock, deadline, [this] { return is_idle(); });
      ending_ = true;
      wake_.notify_all();
      if (!idle_.wait_until(lock, deadline, [this] { return thread_ended_; })) return;
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool is_idle() const { return queue_.empty() && !busy_ && held_ == 0 && dropped_ == 0; }

  void run() {
    seed_random();
    std::unique_lock lock(mutex_);
    while (!ending_) {
      const std::optional<PushTime> due = next_push_due(plan_, target_.rules);
      const bool flush = due && (closed_ || clock_.now() >= *due);
      if (queue_.empty() && dropped_ == 0 && !flush) {
        if (due) {
          clock_.wait_until(lock, wake_, *due);
        } else {
          wake_.wait(lock);
        }
        continue;
      }
      std::vector<StampedEvent> batch(queue_.begin(), queue_.end());
      queue_.clear();
      const std::size_t dropped = std::exchange(dropped_, 0);
      const bool closed = closed_;
      busy_ = true;
      lock.unlock();
      work(batch, dropped, closed);
      lock.lock();
      busy_ = false;
      held_ = held_push_count(plan_);
      if (is_idle()) idle_.notify_all();
    }
    thread_ended_ = true;
    idle_.notify_all();
  }

  // One round on the sink's thread, outside the lock: plan the events, flush
  // what is due (all that is held once stopping), deliver.
  void work(const std::vector<StampedEvent>& batch, std::size_t dropped, bool closed) noexcept {
    try {
      if (dropped > 0) {
        warn_(name_ + ": " + std::to_string(dropped) + (dropped == 1 ? " event" : " events") +
              " dropped, the queue of " + std::to_string(queue_limit_) + " was full");
      }
      std::vector<PushMessage> messages = plan_push_events(plan_, target_.rules, batch);
      const PushTime now = clock_.now();
      std::vector<PushMessage> due =
          closed ? take_held_pushes(plan_, now) : take_due_pushes(plan_, target_.rules, now);
      std::move(due.begin(), due.end(), std::back_inserter(messages));
      deliver(messages);
    } catch (...) {
      // Out of memory: this round's messages are lost, and said so.
      try {
        warn_(name_ + ": messages lost, out of memory");
      } catch (...) {
      }
    }
  }

  void deliver(const std::vector<PushMessage>& messages) {
    std::size_t delivered_or_tried = 0;
    for (const PushMessage& message : messages) {
      if (is_ending()) break;
      ++delivered_or_tried;
      const PushDelivery delivery =
          deliver_push(target_, message, platform_,
                       [this](milliseconds wait) { return wait_to_retry(wait); }, retry_jitter);
      tell(delivery.delivered ? PushEnd::delivered : PushEnd::failed);
      if (delivery.delivered) continue;
      std::string line = name_ + ": \"" + message.title + ": " + message.text +
                         "\" not delivered: " + delivery.reason;
      if (delivery.attempts > 1) line += " (" + std::to_string(delivery.attempts) + " attempts)";
      warn_(line);
    }
    const std::size_t left = messages.size() - delivered_or_tried;
    for (std::size_t i = 0; i < left; ++i) tell(PushEnd::dropped);
    if (left > 0) {
      warn_(name_ + ": " + std::to_string(left) + (left == 1 ? " message" : " messages") +
            " not delivered: the watcher stopped");
    }
  }

  void tell(PushEnd end) {
    if (tally_) tally_(push_kind_name(target_.kind), end);
  }

  bool is_ending() {
    const std::lock_guard lock(mutex_);
    return ending_;
  }

  // False when the sink ends before the wait is over.
  bool wait_to_retry(milliseconds wait) {
    std::unique_lock lock(mutex_);
    const PushTime deadline = clock_.now() + wait;
    while (!ending_ && clock_.now() < deadline) clock_.wait_until(lock, wake_, deadline);
    return !ending_;
  }

  const PushTarget target_;
  const std::string name_;
  const AutomationPlatform platform_;
  const WarningSink warn_;
  const PushClock clock_;
  const PushTally tally_;
  const std::size_t queue_limit_;

  PushPlan plan_;  // the sink's thread only

  std::mutex mutex_;
  std::condition_variable wake_;  // the sink's thread: events, stop
  std::condition_variable idle_;  // drain and stop: idle, or the thread ended
  std::deque<StampedEvent> queue_;
  std::size_t dropped_ = 0;
  std::size_t held_ = 0;
  bool busy_ = false;
  bool closed_ = false;  // no further events taken; held messages go out at once
  bool ending_ = false;  // the thread ends; what is left is dropped
  bool thread_ended_ = false;
  std::thread thread_;  // joined by the stop that sees it end, or else the destructor
};

}  // namespace

PushClock steady_push_clock() {
  return PushClock{
      [] { return std::chrono::steady_clock::now(); },
      [](std::unique_lock<std::mutex>& lock, std::condition_variable& wake, PushTime deadline) {
        wake.wait_until(lock, deadline);
      },
  };
}

std::unique_ptr<Sink> make_push_sink(PushTarget target, const AutomationPlatform& platform,
                                     WarningSink warn, PushSinkOptions options) {
  const std::string name = target_name(target);
  try {
    return std::make_unique<PushSink>(std::move(target), platform, warn, std::move(options));
  } catch (...) {
    // No thread to be had: the target says so once and stays silent.
    if (warn) warn(name + ": not started, no thread could be made");
    return nullptr;
  }
}

std::vector<std::unique_ptr<Sink>> make_push_sinks(const std::vector<PushTarget>& targets,
                                                   const AutomationPlatform& platform,
                                                   const WarningSink& warn,
                                                   const PushSinkOptions& options) {
  std::vector<std::unique_ptr<Sink>> sinks;
  for (const PushTarget& target : targets) {
    if (auto sink = make_push_sink(target, platform, warn, options)) sinks.push_back(std::move(sink));
  }
  return sinks;
}

}  // namespace fuelcard::watch
