// Names of the engine's event kinds.
#include "engine/event.h"

namespace fuelcard::watch {

std::string_view event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::check:
      return "check";
    case EventKind::change:
      return "change";
    case EventKind::failure:
      return "failure";
    case EventKind::recovery:
      return "recovery";
    case EventKind::in_stock:
      return "in_stock";
    case EventKind::out_of_stock:
      return "out_of_stock";
  }
  return "check";
}

}  // namespace fuelcard::watch
