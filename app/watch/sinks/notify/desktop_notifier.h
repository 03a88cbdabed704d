// --notify: one desktop notification per item, replaced on each change. On
// Linux org.freedesktop.Notifications over the session D-Bus (app name
// "fuelcard-watch"); on Windows a balloon of a tray icon. Every bus call
// happens on the notifier's own thread, with at most one waiting
// notification per item (the latest), so a stuck service holds up neither
// checking nor the end.
//
// Threading: on_change and on_event may be called from any thread; drain and
// stop from one thread at a time. The WarningSink is called from the
// notifier's own thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sinks/change_alert.h"
#include "sinks/sink.h"
#include "sinks/sink_context.h"

namespace fuelcard::watch {

class DesktopNotifier final : public Sink {
 public:
  // Connects to the user's session bus and asks the notification service who
  // it is. Without a bus or a service: one warning and nullptr.
  static std::unique_ptr<DesktopNotifier> open(WarningSink warn);
  // The same on the bus at `bus_address` (a D-Bus address; tests use a
  // private bus). Empty means the user's session bus.
  static std::unique_ptr<DesktopNotifier> open_at(const std::string& bus_address, WarningSink warn);
  // Stops the notifying thread; a notification still waiting is dropped.
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Queues the notification for this change (replacing one of the same item
  // not yet shown); returns at once.
  void on_change(const ChangeAlert& alert);
  // The change events, as on_change.
  void on_event(const EventPtr& event) override;
  // Waits until every queued notification has been sent, at most `limit`;
  // true when none is left.
  bool drain(std::chrono::milliseconds limit) override;
  // Sends what it can within `grace`, then ends the notifying thread.
  void stop(std::chrono::milliseconds grace) override;

  struct State;

 private:
  explicit DesktopNotifier(std::unique_ptr<State> state);
  void end_worker();
  std::unique_ptr<State> state_;
};

// The notifier with --notify; none (after a warning) without a bus or service.
MadeSink make_notify_sink(const SinkContext& context);

}  // namespace fuelcard::watch
