// The history file's writer thread.
#include "sinks/history_sink.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "monitor/history_session.h"
#include "sinks/loss_report.h"

namespace fuelcard::watch {
namespace {

// The most one write takes at once.
constexpr std::size_t batch_bytes = 256 * 1024;

}  // namespace

struct HistorySink::State {
  void run();
  // Writes one batch of whole lines and tells what went wrong.
  void write(const std::string& lines, long long count);
  bool idle() const { return queue.empty() && !busy; }

  // Writes the line of the watch's start or stop; a lost one is told as any line.
  void write_session_line(SessionEdge edge);

  std::unique_ptr<HistoryFile> file;
  std::vector<WatchItem> items;  // named by the start and stop lines
  WarningSink warn;
  std::size_t queue_limit = 0;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle_changed;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  long long overflowed = 0;  // lines the full queue did not take, not yet told
  long long lost = 0;        // all lines lost
  bool busy = false;
  bool closed = false;  // no more lines taken
  bool ending = false;
  std::thread thread;

  LossReport losses;  // the writer thread's own
};

void HistorySink::State::write(const std::string& lines, long long count) {
  const HistoryFile::Append result = file->append(lines);
  if (result.reopened) {
    warn(losses.what + " was removed; its lines go to a new file at its place");
  }
  std::optional<std::string> warning;
  if (result.written) {
    warning = report_success(losses);
  } else {
    warning = report_loss(losses, std::chrono::steady_clock::now(), count, result.error);
  }
  if (warning) warn(*warning);
}

void HistorySink::State::write_session_line(SessionEdge edge) {
  if (items.empty()) return;
  write(session_line(edge, local_time_now(), items), 1);
}

void HistorySink::State::run() {
  block_signals_on_this_thread();
  // Before any change: a reader then knows from when the items were watched.
  write_session_line(SessionEdge::start);
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return ending || !queue.empty() || overflowed > 0; });
    if (ending) break;
    std::string batch;
    long long count = 0;
    while (!queue.empty() &&
           (batch.empty() || batch.size() + queue.front().size() <= batch_bytes)) {
      batch += queue.front();
      queue.pop_front();
      ++count;
    }
    const long long overflow = overflowed;
    overflowed = 0;
    busy = true;
    lock.unlock();

    if (overflow > 0) {
      if (auto warning = report_loss(losses, std::chrono::steady_clock::now(), overflow,
                                     "the writer fell behind")) {
        warn(*warning);
      }
    }
    if (!batch.empty()) write(batch, count);

    lock.lock();
    queued_bytes -= batch.size();
    lost = losses.lost;
    busy = false;
    idle_changed.notify_all();
  }
  const long long left = overflowed;
  overflowed = 0;
  lock.unlock();
  // After every change, the last line of this watch: a reader then knows the
  // last stock held only until here.
  write_session_line(SessionEdge::stop);
  if (left > 0) {
    if (auto warning = report_loss(losses, std::chrono::steady_clock::now(), left,
                                   "the watch ended before they were written")) {
      warn(*warning);
    }
  }
  if (auto warning = report_end(losses)) warn(*warning);
  lock.lock();
  lost = losses.lost;
}

HistorySink::HistorySink(std::unique_ptr<HistoryFile> file, std::string path, WarningSink warn,
                         std::vector<WatchItem> items, std::size_t queue_bytes)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->items = std::move(items);
  state_->warn = std::move(warn);
  state_->queue_limit = queue_bytes;
  state_->losses.what = "history file " + path;
  state_->thread = std::thread([state = state_] { state->run(); });
}

HistorySink::~HistorySink() { stop(std::chrono::milliseconds(0)); }

void HistorySink::on_event(const EventPtr& event) {
  if (event->kind != EventKind::change) return;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    if (state_->queued_bytes > 0 &&
        state_->queued_bytes + event->json.size() > state_->queue_limit) {
      ++state_->overflowed;
    } else {
      state_->queued_bytes += event->json.size();
      state_->queue.push_back(event->json);
    }
  }
  state_->wake.notify_one();
}

bool HistorySink::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->idle_changed.wait_for(lock, limit, [&] { return state_->idle(); });
}

void HistorySink::stop(std::chrono::milliseconds grace) {
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->thread.joinable()) return;
    state_->closed = true;
  }
  drain(grace);
  bool stuck = false;
  {
    const std::lock_guard lock(state_->mutex);
    // What the grace did not let through is lost, and told at the end.
    state_->overflowed += static_cast<long long>(state_->queue.size());
    state_->queue.clear();
    state_->queued_bytes = 0;
    state_->ending = true;
    stuck = state_->busy;
  }
  state_->wake.notify_one();
  if (stuck) {
    state_->thread.detach();  // inside a write to a disk that does not answer
  } else {
    state_->thread.join();
  }
}

SinkReport HistorySink::report() const {
  const std::lock_guard lock(state_->mutex);
  SinkReport report;
  report.lost_output = state_->lost > 0 || state_->overflowed > 0;
  return report;
}

MadeSink make_history_sink(const SinkContext& context) {
  const std::string& path = context.settings->history;
  if (path.empty()) return {};
  std::string error;
  auto file = HistoryFile::open(path, error);
  if (!file) {
    return {nullptr, value_message(*context.settings, "history", path, "cannot be opened: " + error)};
  }
  return {std::make_unique<HistorySink>(std::move(file), path, context.warn,
                                        context.settings->items),
          {}};
}

}  // namespace fuelcard::watch
