// The notifier's part that is the same on every system.
#include "sinks/notify/desktop_notifier.h"

namespace fuelcard::watch {

void DesktopNotifier::on_event(const EventPtr& event) {
  if (event->kind == EventKind::change) on_change(change_alert_of(*event));
}

void DesktopNotifier::stop(std::chrono::milliseconds grace) {
  drain(grace);
  end_worker();
}

MadeSink make_notify_sink(const SinkContext& context) {
  if (!context.settings->notify) return {};
  return {DesktopNotifier::open(context.warn), {}};
}

}  // namespace fuelcard::watch
