// The text of a desktop notification for a change: the summary names the
// item and what it found, the body the time and the previous figure. The
// shop's text passes utf8::safe, like everything shown to people: no control
// character, bidirectional override or line separator reaches the screen.
//
// Threading: plain functions over values; any thread.
#pragma once

#include <string>

#include "sinks/change_alert.h"

namespace fuelcard::watch {

struct NotificationText {
  std::string summary;  // "油卡: 库存 37", "油卡: out of stock", "油卡: HTTP 500", ...
  std::string body;     // the time and the previous figure; plain text
};
NotificationText notification_text(const ChangeAlert& alert);

}  // namespace fuelcard::watch
