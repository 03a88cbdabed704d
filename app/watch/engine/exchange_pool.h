// At most N exchanges at once: a set of up to N threads taking the items
// whose checks the engine starts, one job per check.
//
// The thread that went idle last takes the next job, and a new thread is
// started only when none is idle: with few checks at a time only a few
// threads ever exist and run, each with its stack, heap caches and TLS
// state warm, instead of N of them each holding their own. A job that finds
// no idle thread once N are running waits in a queue for the first to finish.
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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace fuelcard::watch {

class ExchangePool {
 public:
  using Service = std::function<void()>;
  using AroundThread = std::function<void(const Service& serve)>;

  // Starts the first thread; throws std::system_error when it cannot.
  ExchangePool(std::size_t max_threads, std::function<void(std::size_t item)> job,
               AroundThread around_thread = {});
  ~ExchangePool();
  ExchangePool(const ExchangePool&) = delete;
  ExchangePool& operator=(const ExchangePool&) = delete;

  void submit(std::size_t item);
  // Drops the jobs not yet started; returns their items.
  std::vector<std::size_t> cancel_queued();
  // The threads started so far, and those of them waiting for a job.
  std::size_t threads() const { return threads_.size(); }
  std::size_t idle_threads();

 private:
  // One thread's hand-over slot, guarded by the pool's mutex.
  struct Worker {
    std::condition_variable wake;
    std::optional<std::size_t> item;  // handed over, not yet taken
  };

  // Starts a thread whose first job is `item`, if any; false when none could start.
  bool start_thread(std::optional<std::size_t> item);
  void work(Worker& self);

  std::function<void(std::size_t)> job_;
  AroundThread around_thread_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::deque<std::size_t> queue_;  // jobs that found no idle thread
  std::vector<Worker*> idle_;      // the last one went idle last
  std::size_t starting_ = 0;       // started without a job, not yet idle
  bool ending_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;  // the engine's thread alone adds and joins
};

}  // namespace fuelcard::watch
