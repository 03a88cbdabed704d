// Every sink the settings ask for, made in the order they get each event and
// are drained at the end: the history first, so that a stop leaves it whole.
// A new kind of sink is one line here (its make_..._sink) and its own files.
//
// Threading: called once on the main thread before watching begins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sinks/sink.h"
#include "sinks/sink_context.h"

namespace fuelcard::watch {

struct MadeSinks {
  std::vector<std::unique_ptr<Sink>> sinks;
  std::string error;  // why a sink cannot be made: nothing is watched (exit 2)

  std::vector<Sink*> pointers() const;
};

MadeSinks make_sinks(const SinkContext& context);

}  // namespace fuelcard::watch
