// The list of the kinds of sinks.
#include "sinks/make_sinks.h"

#include "sinks/history_sink.h"
#include "sinks/hook/hook_runner.h"
#include "sinks/notice_sink.h"
#include "sinks/notify/desktop_notifier.h"
#include "sinks/push_sinks.h"
#include "sinks/status_sink.h"
#include "sinks/stdout_sink.h"

namespace fuelcard::watch {

std::vector<Sink*> MadeSinks::pointers() const {
  std::vector<Sink*> all;
  for (const auto& sink : sinks) all.push_back(sink.get());
  return all;
}

MadeSinks make_sinks(const SinkContext& context) {
  using Maker = MadeSink (*)(const SinkContext&);
  static constexpr Maker makers[] = {
      make_history_sink,  // first: drained first at the end
      make_stdout_sink,  make_status_sink, make_notice_sink, make_hook_sink, make_notify_sink,
      make_push_sinks,
  };
  MadeSinks made;
  for (const Maker make : makers) {
    MadeSink one = make(context);
    if (!one.error.empty()) return {{}, std::move(one.error)};
    if (one.sink) made.sinks.push_back(std::move(one.sink));
  }
  return made;
}

}  // namespace fuelcard::watch
