// The transient warnings on stderr: an item that backs off after a failure
// ("油卡: HTTP 503; next check in 2.0 s (Retry-After)"), told when a run of
// back-offs begins and whenever the shop's Retry-After sets the wait. Not
// with --quiet.
//
// Threading: as Sink.
#pragma once

#include <memory>

#include "sinks/console_writer.h"
#include "sinks/sink.h"
#include "sinks/sink_context.h"

namespace fuelcard::watch {

class NoticeSink final : public Sink {
 public:
  NoticeSink(std::shared_ptr<ConsoleWriter> console, int timeout_seconds);

  void on_event(const EventPtr& event) override;
  bool drain(std::chrono::milliseconds limit) override;
  void stop(std::chrono::milliseconds grace) override;

 private:
  std::shared_ptr<ConsoleWriter> console_;
  const int timeout_seconds_;
};

MadeSink make_notice_sink(const SinkContext& context);

}  // namespace fuelcard::watch
