// fuelcard-watch --serve: the live page and its API on a small HTTP server
// with threads of its own. It reads the items from the SnapshotBoard and
// takes the engine's events as a Sink (for the page's event stream, its
// event list and the metrics counters).
//
//   GET /                 the page (its script, style sheet and icon beside it)
//   GET /api/v1/state     every item as JSON
//   GET /api/v1/history   one item's changes from the history file, reduced
//   GET /events           Server-Sent Events: a snapshot, then each event
//   GET /metrics          Prometheus text format
//   GET /healthz          "ok" while the engine runs
//
// It listens on the loopback unless told otherwise; any other address needs a
// token file, and then every request needs the token (a bearer header, or
// the cookie the page's ?token= sets). A slow or vanished browser costs its
// own stream, never a check: on_event only leaves the event in an inbox, and
// a thread of the server counts it and hands it to a ring that each stream
// reads at its own pace.
//
// Threading: start, stop and drain from one thread at a time (the main
// thread); on_event from the engine's thread; url and push_counter from any.
// The board must outlive the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/status_snapshot.h"
#include "serve/metrics.h"
#include "sinks/sink.h"

namespace fuelcard::watch::serve {

struct ServeSettings {
  std::string host = "127.0.0.1";
  int port = 0;                             // 0: any free port
  std::optional<std::string> token_file;    // required for a host that is not the loopback
  std::optional<std::string> history_file;  // the watcher's --history, for the stock chart
  std::string version;                      // shown by fuelcard_build_info

  // Limits and pace; the defaults are what the watcher uses.
  std::size_t max_streams = 16;      // the next one gets 503
  std::size_t ring_capacity = 1000;  // events a reconnecting browser can catch up on
  std::chrono::milliseconds keep_alive_comment{15000};  // on an idle stream
  // The longest a request's read, a response's write or an idle connection
  // may wait; a stream whose browser takes no data for this long is closed.
  // It bounds how long stop() takes beyond its grace.
  std::chrono::milliseconds io_timeout{1000};
};

class LiveServer final : public Sink {
 public:
  struct Started {
    std::unique_ptr<LiveServer> server;  // null on failure
    std::string error;                   // why, for people; never holds the token
  };
  // Reads the token file (if any), binds and starts serving. Fails without
  // listening when a host other than the loopback has no token file, or the
  // token file is readable by others; fails with the reason when the address
  // cannot be bound.
  static Started start(const SnapshotBoard& board, ServeSettings settings, WarningSink warnings);

  ~LiveServer() override;
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // "http://127.0.0.1:PORT/" with the port actually bound; no token in it.
  const std::string& url() const;
  int port() const;

  // For the push sinks: counts into fuelcard_pushes_total. Stays callable
  // after the server is gone (it then counts into nothing visible).
  PushCounter push_counter() const;

  void on_event(const EventPtr& event) override;
  // Waits until every event so far is counted and sent by every open stream.
  bool drain(std::chrono::milliseconds limit) override;
  // Drains for at most min(grace, 1 s), ends every stream and the server;
  // returns within that plus io_timeout.
  void stop(std::chrono::milliseconds grace) override;

  // The id of the last event each open stream has sent, in no order.
  std::vector<std::uint64_t> stream_positions() const;

  struct Shared;  // what the request handlers share with the server

 private:
  LiveServer();
  struct Running;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Running> running_;
  std::string url_;
  int port_ = 0;
};

}  // namespace fuelcard::watch::serve
