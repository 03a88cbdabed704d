// stdout: a line per change (per check with --every), as text in the
// terminal's charset or as JSON lines. Its lines wait in a console writer of
// their own (or in the terminal's, when stdout and the status line share
// one), so a reader that stops reading costs only that queue: lines that do
// not fit are dropped and told in one warning once the reader reads again or
// the watch ends. A write that fails (a closed pipe, a full disk) is told
// with the system's reason and ends the watch (exit 1).
//
// Threading: as Sink.
#pragma once

#include <functional>
#include <memory>

#include "sinks/console_writer.h"
#include "sinks/sink.h"
#include "sinks/sink_context.h"

namespace fuelcard::watch {

class StdoutSink final : public Sink {
 public:
  // writer: stdout's writer, owned (stopped with the sink) or shared.
  StdoutSink(const WatchSettings& settings, std::shared_ptr<ConsoleWriter> writer, bool own_writer,
             WarningSink warn, std::function<void(int)> request_stop);

  void on_event(const EventPtr& event) override;
  bool drain(std::chrono::milliseconds limit) override;
  void stop(std::chrono::milliseconds grace) override;
  SinkReport report() const override;

 private:
  std::string line_of(const Event& event) const;
  void tell_what_went_wrong();

  const OutputFormat format_;
  const bool every_;
  const int timeout_seconds_;
  std::shared_ptr<ConsoleWriter> writer_;
  const bool own_writer_;
  WarningSink warn_;
  std::function<void(int)> request_stop_;
  // Touched by the thread that calls on_event, then by the one that stops it.
  bool failure_told_ = false;
  bool dropping_ = false;  // since a line was dropped, no line was written
  long long written_when_dropping_ = 0;
  long long drops_told_ = 0;
};

// The stdout sink every watch has.
MadeSink make_stdout_sink(const SinkContext& context);

}  // namespace fuelcard::watch
