// One sink over the push sinks, so that make_sinks sees one kind.
#include "sinks/push_sinks.h"

#include <algorithm>

#include "sinks/push/push_request.h"
#include "sinks/push/push_sink.h"

namespace fuelcard::watch {
namespace {

using std::chrono::milliseconds;

class PushSinks final : public Sink {
 public:
  explicit PushSinks(std::vector<std::unique_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}

  void on_event(const EventPtr& event) override {
    for (const auto& sink : sinks_) sink->on_event(event);
  }

  // The targets share the limit: each gets what the ones before it left.
  bool drain(milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool all = true;
    for (const auto& sink : sinks_) all = sink->drain(left(deadline)) && all;
    return all;
  }

  void stop(milliseconds grace) override {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const auto& sink : sinks_) sink->stop(left(deadline));
  }

  SinkReport report() const override {
    SinkReport all;
    for (const auto& sink : sinks_) {
      SinkReport one = sink->report();
      all.lost_output = all.lost_output || one.lost_output;
      for (auto& part : one.summary) all.summary.push_back(std::move(part));
    }
    return all;
  }

 private:
  static milliseconds left(std::chrono::steady_clock::time_point deadline) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                         deadline - std::chrono::steady_clock::now()));
  }

  std::vector<std::unique_ptr<Sink>> sinks_;
};

}  // namespace

MadeSink make_push_sinks(const SinkContext& context) {
  const auto& targets = context.settings->push_targets;
  if (targets.empty()) return {};
  PushSinkOptions options;
  if (context.push_tally) {
    options.tally = [tally = context.push_tally](std::string_view kind, PushEnd end) {
      tally(kind, end == PushEnd::delivered ? "delivered"
                  : end == PushEnd::failed  ? "failed"
                                            : "dropped");
    };
  }
  return {std::make_unique<PushSinks>(
              make_push_sinks(targets, push_platform(), context.warn, options)),
          {}};
}

}  // namespace fuelcard::watch
