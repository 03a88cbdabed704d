// The push targets as one sink for make_sinks: each target's own sink
// (sinks/push), handed every event in turn.
//
// Threading: as Sink.
#pragma once

#include "sinks/sink_context.h"

namespace fuelcard::watch {

// None when the settings give no push target.
MadeSink make_push_sinks(const SinkContext& context);

}  // namespace fuelcard::watch
