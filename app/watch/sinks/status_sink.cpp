// The status line's thread.
#include "sinks/status_sink.h"

#include "report/status_line.h"

namespace fuelcard::watch {
namespace {

// At most this often a new line: a terminal need not redraw faster than people read.
constexpr std::chrono::milliseconds status_interval{100};
// The line shows this many items, then how many more there are.
constexpr std::size_t status_items = 8;

}  // namespace

StatusSink::StatusSink(const SnapshotBoard& board, std::shared_ptr<ConsoleWriter> console)
    : board_(board), console_(std::move(console)), thread_([this] { run(); }) {}

StatusSink::~StatusSink() { stop(std::chrono::milliseconds(0)); }

void StatusSink::on_event(const EventPtr& event) {
  if (event->kind != EventKind::check) return;
  {
    const std::lock_guard lock(mutex_);
    // "2026-12-22T15:40:01.123+08:00": the time of day.
    last_check_ = event->time_text.substr(11, 8);
    dirty_ = true;
  }
  wake_.notify_one();
}

std::string StatusSink::line() const {
  const StatusSnapshot snapshot = board_.read();
  std::vector<ItemStatus> shown;
  for (std::size_t i = 0; i < snapshot.items.size() && i < status_items; ++i) {
    const ItemSnapshot& item = *snapshot.items[i];
    ItemStatus status;
    status.name = item.item.name;
    for (const RecentCheck& check : item.recent) status.recent.push_back(check.stock);
    if (status.recent.size() > sparkline_length) {
      status.recent.erase(status.recent.begin(),
                          status.recent.end() - static_cast<std::ptrdiff_t>(sparkline_length));
    }
    status.stock = item.stock;
    status.checks = item.checks;
    status.failures = item.failures;
    shown.push_back(std::move(status));
  }
  std::string last = last_check_;
  if (snapshot.items.size() > status_items) {
    last += " (+" + std::to_string(snapshot.items.size() - status_items) + " items)";
  }
  return status_line(shown, last, terminal_columns());
}

void StatusSink::run() {
  block_signals_on_this_thread();
  std::unique_lock lock(mutex_);
  auto last_drawn = std::chrono::steady_clock::now() - status_interval;
  for (;;) {
    wake_.wait(lock, [&] { return ending_ || dirty_; });
    if (ending_) return;
    const auto due = last_drawn + status_interval;
    if (wake_.wait_until(lock, due, [&] { return ending_; })) return;
    dirty_ = false;
    std::string text = line();
    lock.unlock();
    console_->status(std::move(text));
    last_drawn = std::chrono::steady_clock::now();
    lock.lock();
  }
}

bool StatusSink::drain(std::chrono::milliseconds) { return true; }

void StatusSink::stop(std::chrono::milliseconds) {
  {
    const std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

MadeSink make_status_sink(const SinkContext& context) {
  if (!context.status_line) return {};
  return {std::make_unique<StatusSink>(*context.board, context.console), {}};
}

}  // namespace fuelcard::watch
