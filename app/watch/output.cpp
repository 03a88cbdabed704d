// The output thread of the watcher.
#include "output.h"

namespace fuelcard::watch {
OutputThread::OutputThread(bool status_line, HistoryFile* history)
    : status_enabled_(status_line), history_(history), thread_([this] { run(); }) {}

OutputThread::~OutputThread() {
  finish();
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void OutputThread::push(Kind kind, std::string text) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back({kind, std::move(text)});
  }
  wake_.notify_one();
}

void OutputThread::text(std::string utf8_line) { push(Kind::text, std::move(utf8_line)); }
void OutputThread::json(std::string line) { push(Kind::json, std::move(line)); }
void OutputThread::warning(std::string utf8_line) { push(Kind::warning, std::move(utf8_line)); }
void OutputThread::history(std::string line) { push(Kind::history, std::move(line)); }

void OutputThread::status(std::string utf8_line) {
  if (!status_enabled_) return;
  {
    const std::lock_guard lock(mutex_);
    if (finishing_) return;
    pending_status_ = std::move(utf8_line);
  }
  wake_.notify_one();
}

void OutputThread::finish() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  pending_status_.reset();
  wake_.notify_one();
  idle_.wait(lock, [&] { return queue_.empty() && !busy_ && !status_shown_; });
}

bool OutputThread::stdout_broken() const {
  const std::lock_guard lock(mutex_);
  return stdout_broken_;
}

void OutputThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] {
      return ending_ || !queue_.empty() || pending_status_ || (finishing_ && status_shown_);
    });
    if (queue_.empty() && !pending_status_ && !(finishing_ && status_shown_)) {
      if (ending_) return;
      continue;
    }
    std::deque<Entry> entries;
    entries.swap(queue_);
    std::optional<std::string> status;
    status.swap(pending_status_);
    const bool finishing = finishing_;
    busy_ = true;
    lock.unlock();

    bool broken = false, history_failed = false;
    // The status line goes away before any other line and comes back after.
    if (status_shown_ && (!entries.empty() || status || finishing)) {
      write_stream(Stream::err, clear_status_line());
    }
    const bool was_shown = status_shown_;
    for (const auto& entry : entries) {
      switch (entry.kind) {
        case Kind::text:
          broken |= !write_stream(Stream::out, out_charset_.encode(entry.text));
          break;
        case Kind::json:
          broken |= !write_stream(Stream::out, entry.text);
          break;
        case Kind::warning:
          write_stream(Stream::err, err_charset_.encode(entry.text));
          break;
        case Kind::history:
          if (history_ != nullptr) history_failed |= !history_->append(entry.text);
          break;
      }
    }
    bool shown = was_shown && entries.empty() && !status && !finishing;
    if (!finishing && (status || (was_shown && !shown))) {
      // Redraw the newest status line (or the last one after other output).
      if (status) last_status_ = std::move(*status);
      write_stream(Stream::err, err_charset_.encode(last_status_));
      shown = true;
    }

    lock.lock();
    status_shown_ = shown;
    stdout_broken_ |= broken;
    if (history_failed && !history_warned_) {
      history_warned_ = true;
      queue_.push_back({Kind::warning, "fuelcard-watch: the history file cannot be written\n"});
    }
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace fuelcard::watch
