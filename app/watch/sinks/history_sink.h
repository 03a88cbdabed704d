// --history: each change appended as its JSON line to the history file, by a
// thread of the sink's own, independent of stdout and stderr: a terminal or
// pipe nobody reads never holds the history up. Queued lines are written in
// batches, each with one write and one sync. A write that fails (a full disk,
// a removed folder, /dev/full) loses its lines and is told (loss_report.h);
// watching goes on, and the run's exit code says so. A file removed while
// watching is made anew at its path.
//
// Threading: as Sink. The WarningSink is called from the sink's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "sinks/sink.h"
#include "sinks/sink_context.h"

namespace fuelcard::watch {

class HistorySink final : public Sink {
 public:
  // What may wait for the writer; past it, lines are lost (and told).
  static constexpr std::size_t default_queue_bytes = 16 << 20;

  // path: as the person gave it, for the warnings. items: named by the start
  // line written first and the stop line written last (none without items).
  HistorySink(std::unique_ptr<HistoryFile> file, std::string path, WarningSink warn,
              std::vector<WatchItem> items = {}, std::size_t queue_bytes = default_queue_bytes);
  // As stop(0 ms).
  ~HistorySink() override;
  HistorySink(const HistorySink&) = delete;
  HistorySink& operator=(const HistorySink&) = delete;

  void on_event(const EventPtr& event) override;
  bool drain(std::chrono::milliseconds limit) override;
  void stop(std::chrono::milliseconds grace) override;
  SinkReport report() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The history sink when --history names a file; an error when it cannot be opened.
MadeSink make_history_sink(const SinkContext& context);

}  // namespace fuelcard::watch
