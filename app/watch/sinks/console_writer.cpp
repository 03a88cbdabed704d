// The console writer's thread and its bounded queue.
#include "sinks/console_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace fuelcard::watch {
namespace {

std::size_t slot(Stream stream) { return stream == Stream::out ? 0 : 1; }

struct Entry {
  Stream stream;
  ConsoleWriter::Form form;
  std::string line;
};

}  // namespace

struct ConsoleWriter::State {
  State(bool status_line, std::size_t queue_bytes)
      : status_enabled(status_line), queue_limit(queue_bytes) {}
  void run();
  bool idle() const { return queue.empty() && !busy && !(status_ended && status_shown); }
  bool has_work() const {
    return !queue.empty() || pending_status || (status_ended && status_shown);
  }

  const bool status_enabled;
  const std::size_t queue_limit;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle_changed;
  std::deque<Entry> queue;
  std::size_t queued_bytes = 0;  // in the queue and in the batch being written
  std::optional<std::string> pending_status;
  bool status_ended = false;
  bool status_shown = false;
  bool busy = false;
  bool ending = false;
  bool abandoned = false;
  std::array<long long, 2> dropped{};
  std::array<long long, 2> written{};
  std::array<std::optional<std::string>, 2> failure;
  std::thread thread;

  // The writer thread's own.
  OutputCharset out_charset{Stream::out};
  OutputCharset err_charset{Stream::err};
  std::string last_status;
};

void ConsoleWriter::State::run() {
  block_signals_on_this_thread();
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return ending || has_work(); });
    if (ending) return;  // what is left was given up by stop
    std::deque<Entry> entries;
    entries.swap(queue);
    std::optional<std::string> status;
    status.swap(pending_status);
    const bool take_away = status_ended;
    const bool was_shown = status_shown;
    std::array<bool, 2> failed = {failure[0].has_value(), failure[1].has_value()};
    busy = true;
    lock.unlock();

    std::array<std::optional<std::string>, 2> new_failure;
    const auto put = [&](Stream stream, std::string_view bytes) {
      if (failed[slot(stream)]) return false;
      std::string error;
      if (!write_stream(stream, bytes, &error)) {
        failed[slot(stream)] = true;
        new_failure[slot(stream)] = error.empty() ? std::string("write failed") : error;
        return false;
      }
      return true;
    };
    std::array<long long, 2> lines_written{};
    std::size_t written_bytes = 0;
    // The status line goes away before any other line and comes back after.
    if (was_shown && (!entries.empty() || status || take_away)) {
      put(Stream::err, clear_status_line());
    }
    for (const Entry& entry : entries) {
      written_bytes += entry.line.size();
      OutputCharset& charset = entry.stream == Stream::out ? out_charset : err_charset;
      const bool put_line = entry.form == Form::bytes
                                ? put(entry.stream, entry.line)
                                : put(entry.stream, charset.encode(entry.line));
      if (put_line) ++lines_written[slot(entry.stream)];
    }
    bool shown = was_shown && entries.empty() && !status && !take_away;
    if (!take_away && (status || (was_shown && !shown))) {
      if (status) last_status = std::move(*status);
      put(Stream::err, err_charset.encode(last_status));
      shown = true;
    }

    lock.lock();
    queued_bytes -= written_bytes;
    for (std::size_t i = 0; i < 2; ++i) {
      if (new_failure[i] && !failure[i]) failure[i] = std::move(new_failure[i]);
      written[i] += lines_written[i];
    }
    status_shown = shown;
    busy = false;
    idle_changed.notify_all();
    if (abandoned) return;
  }
}

ConsoleWriter::ConsoleWriter(bool status_line, std::size_t queue_bytes)
    : state_(std::make_shared<State>(status_line, queue_bytes)) {
  state_->thread = std::thread([state = state_] { state->run(); });
}

ConsoleWriter::~ConsoleWriter() { stop(std::chrono::milliseconds(0)); }

bool ConsoleWriter::write(Stream stream, std::string line, Form form) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->failure[slot(stream)] || state_->ending) return false;
    const std::size_t size = line.size();
    if (state_->queued_bytes > 0 && state_->queued_bytes + size > state_->queue_limit) {
      ++state_->dropped[slot(stream)];
      return false;
    }
    state_->queued_bytes += size;
    state_->queue.push_back({stream, form, std::move(line)});
  }
  state_->wake.notify_one();
  return true;
}

void ConsoleWriter::status(std::string utf8_line) {
  if (!state_->status_enabled) return;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->status_ended) return;
    state_->pending_status = std::move(utf8_line);
  }
  state_->wake.notify_one();
}

void ConsoleWriter::end_status() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->status_ended = true;
    state_->pending_status.reset();
  }
  state_->wake.notify_one();
}

bool ConsoleWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->idle_changed.wait_for(lock, limit, [&] { return state_->idle(); });
}

long long ConsoleWriter::dropped(Stream stream) const {
  const std::lock_guard lock(state_->mutex);
  return state_->dropped[slot(stream)];
}

long long ConsoleWriter::written(Stream stream) const {
  const std::lock_guard lock(state_->mutex);
  return state_->written[slot(stream)];
}

std::optional<std::string> ConsoleWriter::failure(Stream stream) const {
  const std::lock_guard lock(state_->mutex);
  return state_->failure[slot(stream)];
}

void ConsoleWriter::stop(std::chrono::milliseconds grace) {
  flush(grace);
  bool stuck = false;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->thread.joinable()) return;
    state_->ending = true;
    state_->queue.clear();
    state_->pending_status.reset();
    stuck = state_->busy;
    state_->abandoned = stuck;
  }
  state_->wake.notify_one();
  if (stuck) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

}  // namespace fuelcard::watch
