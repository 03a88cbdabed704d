// The lines a watcher writes to its history file when it starts and when it
// stops watching, so that a reader can tell "not watched" from "unchanged":
// without them the last stock before a stop reads as holding until the next
// start. They carry "record" and no "outcome", so a reader that knows only a
// check's lines refuses them and skips them like any line it cannot read.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <span>
#include <string>

#include "monitor/check.h"
#include "monitor/watch_record.h"

namespace fuelcard {

enum class SessionEdge { start, stop };

// The session line for `items` at `time`, ending in "\n", its fields in this
// order (names and values UTF-8, bad bytes as U+FFFD, as json_line does):
//   {"record":"start","time":"2026-12-22T15:40:01.123+08:00",
//    "items":[{"item":"油卡","product":"1000000000005053","inventory":"1000000019150234"}]}
// ("stop" for SessionEdge::stop), on one line.
std::string session_line(SessionEdge edge, const LocalTime& time, std::span<const WatchItem> items);

}  // namespace fuelcard
