// The exchange threads.
#include "engine/exchange_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace fuelcard::watch {

ExchangePool::ExchangePool(std::size_t max_threads, std::function<void(std::size_t)> job,
                           AroundThread around_thread)
    : job_(std::move(job)),
      around_thread_(std::move(around_thread)),
      max_threads_(std::max<std::size_t>(max_threads, 1)) {
  workers_.reserve(max_threads_);
  idle_.reserve(max_threads_);
  threads_.reserve(max_threads_);
  if (!start_thread(std::nullopt)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no exchange thread");
  }
}

ExchangePool::~ExchangePool() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    queue_.clear();
    for (auto& worker : workers_) worker->wake.notify_one();
  }
  for (auto& thread : threads_) thread.join();
}

bool ExchangePool::start_thread(std::optional<std::size_t> item) {
  Worker* worker = nullptr;
  {
    const std::lock_guard lock(mutex_);
    workers_.push_back(std::make_unique<Worker>());
    worker = workers_.back().get();
    worker->item = item;
    if (!item) ++starting_;
  }
  try {
    threads_.emplace_back([this, worker] {
      const Service serve = [this, worker] { work(*worker); };
      if (around_thread_) {
        around_thread_(serve);
      } else {
        serve();
      }
    });
    return true;
  } catch (const std::system_error&) {
    const std::lock_guard lock(mutex_);
    workers_.pop_back();
    if (!item) --starting_;
    return false;
  }
}

void ExchangePool::submit(std::size_t item) {
  Worker* taker = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      taker = idle_.back();
      idle_.pop_back();
      taker->item = item;
    } else if (queue_.size() < starting_) {
      queue_.push_back(item);  // for a thread on its way to idle
      return;
    }
  }
  if (taker) {
    taker->wake.notify_one();
    return;
  }
  // No thread is idle: one more, while under the limit and the system gives one.
  if (threads_.size() < max_threads_ && start_thread(item)) return;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(item);
  }
}

std::vector<std::size_t> ExchangePool::cancel_queued() {
  const std::lock_guard lock(mutex_);
  std::vector<std::size_t> items(queue_.begin(), queue_.end());
  queue_.clear();
  return items;
}

std::size_t ExchangePool::idle_threads() {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

void ExchangePool::work(Worker& self) {
  std::unique_lock lock(mutex_);
  if (!self.item) --starting_;
  for (;;) {
    if (!self.item && !queue_.empty()) {
      self.item = queue_.front();
      queue_.pop_front();
    }
    if (!self.item) {
      if (ending_) return;
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return ending_ || self.item.has_value(); });
      // A job handed over has started: it runs even when the pool is ending.
      if (!self.item) return;
    }
    const std::size_t item = *std::exchange(self.item, std::nullopt);
    lock.unlock();
    job_(item);
    lock.lock();
  }
}

}  // namespace fuelcard::watch
