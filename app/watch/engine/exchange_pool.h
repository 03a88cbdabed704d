// At most N exchanges at once: a fixed set of threads taking the items whose
// checks the engine starts, one job per check.
//
// Threading: submit and cancel_queued from one thread (the engine's); the
// job runs on the pool's threads, each of them inside `around_thread`, which
// is given the thread's whole service to run (so what it sets up for the
// thread lives on the thread's own stack and ends before the thread does).
// The destructor joins them, so every job must have returned by then.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fuelcard::watch {

class ExchangePool {
 public:
  using Service = std::function<void()>;
  using AroundThread = std::function<void(const Service& serve)>;

  ExchangePool(std::size_t threads, std::function<void(std::size_t item)> job,
               AroundThread around_thread = {});
  ~ExchangePool();
  ExchangePool(const ExchangePool&) = delete;
  ExchangePool& operator=(const ExchangePool&) = delete;

  void submit(std::size_t item);
  // Drops the jobs not yet started; returns their items.
  std::vector<std::size_t> cancel_queued();

 private:
  void work();

  std::function<void(std::size_t)> job_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::size_t> queue_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fuelcard::watch
