// The text of a Server-Sent Events stream: named events with an id, the
// reconnect delay, keep-alive comments, and the Last-Event-ID a reconnecting
// browser sends.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuelcard::watch::serve {

// "event: NAME\nid: ID\ndata: ...\n\n"; each line of `data` becomes a data
// line, so a line break in it cannot end the event early.
std::string sse_event(std::string_view name, std::uint64_t id, std::string_view data);

// "retry: MS\n\n": how long a browser waits before it reconnects.
std::string sse_retry(std::chrono::milliseconds delay);

// ": TEXT\n\n", which a browser ignores and a proxy sees as traffic.
std::string sse_comment(std::string_view text);

// The id a Last-Event-ID header holds: a decimal number; none otherwise.
std::optional<std::uint64_t> parse_last_event_id(std::string_view header);

}  // namespace fuelcard::watch::serve
