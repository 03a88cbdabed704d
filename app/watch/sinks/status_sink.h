// The status line on a terminal stderr: after each check (at most ten times
// a second) it reads the snapshot board and hands the line to the console
// writer, which draws it between the other lines. Only when stderr is a
// terminal and not --quiet.
//
// Threading: as Sink; the drawing happens on the sink's own thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/status_snapshot.h"
#include "sinks/console_writer.h"
#include "sinks/sink.h"
#include "sinks/sink_context.h"

namespace fuelcard::watch {

class StatusSink final : public Sink {
 public:
  StatusSink(const SnapshotBoard& board, std::shared_ptr<ConsoleWriter> console);
  ~StatusSink() override;
  StatusSink(const StatusSink&) = delete;
  StatusSink& operator=(const StatusSink&) = delete;

  void on_event(const EventPtr& event) override;
  bool drain(std::chrono::milliseconds limit) override;
  void stop(std::chrono::milliseconds grace) override;

 private:
  void run();
  std::string line() const;

  const SnapshotBoard& board_;
  std::shared_ptr<ConsoleWriter> console_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string last_check_;  // "15:40:01" of the newest check
  bool dirty_ = false;
  bool ending_ = false;
  std::thread thread_;
};

MadeSink make_status_sink(const SinkContext& context);

}  // namespace fuelcard::watch
