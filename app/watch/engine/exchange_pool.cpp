// The exchange threads.
#include "engine/exchange_pool.h"

namespace fuelcard::watch {

ExchangePool::ExchangePool(std::size_t threads, std::function<void(std::size_t)> job,
                           AroundThread around_thread)
    : job_(std::move(job)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, around_thread] {
      const Service serve = [this] { work(); };
      if (around_thread) {
        around_thread(serve);
      } else {
        serve();
      }
    });
  }
}

ExchangePool::~ExchangePool() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ExchangePool::submit(std::size_t item) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(item);
  }
  wake_.notify_one();
}

std::vector<std::size_t> ExchangePool::cancel_queued() {
  const std::lock_guard lock(mutex_);
  std::vector<std::size_t> items(queue_.begin(), queue_.end());
  queue_.clear();
  return items;
}

void ExchangePool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const std::size_t item = queue_.front();
    queue_.pop_front();
    lock.unlock();
    job_(item);
    lock.lock();
  }
}

}  // namespace fuelcard::watch
