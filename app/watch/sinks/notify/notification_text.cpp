// The words of a notification.
#include "sinks/notify/notification_text.h"

#include "report/check_text.h"
#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

// Longest item name shown, in characters (then "…").
constexpr std::size_t shown_name_length = 64;

std::string what_it_found(const ChangeAlert& alert) {
  switch (alert.outcome) {
    case Outcome::stock:
      if (alert.stock) {
        return *alert.stock == 0 ? "out of stock" : "库存 " + std::to_string(*alert.stock);
      }
      break;
    case Outcome::figure:
      break;
    case Outcome::no_figure:
      return "no stock figure in the answer";
    case Outcome::http_error:
      return "HTTP " + std::to_string(alert.status);
    case Outcome::no_answer:
      return "no answer";
  }
  return "figure \xE2\x80\x9C" + shown_figure(alert.figure) + "\xE2\x80\x9D";  // “…”
}

}  // namespace

NotificationText notification_text(const ChangeAlert& alert) {
  const std::string item =
      utf8::shorten_to_characters(utf8::safe(alert.item), shown_name_length + 1);
  std::string body = people_time(alert.time);
  if (!alert.previous.empty()) {
    if (!body.empty()) body += "  ";
    body += "was " + shown_figure(alert.previous);
  }
  return {item + ": " + what_it_found(alert), body};
}

}  // namespace fuelcard::watch
