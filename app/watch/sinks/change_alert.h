// One change of one item as the alerts take it (the --on-change runs and the
// desktop notifications): plain UTF-8 values, never the shop's raw bytes.
// Items are told apart by product, inventory and name together.
//
// Threading: plain values and functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "engine/event.h"
#include "monitor/check.h"

namespace fuelcard::watch {

struct ChangeAlert {
  std::string item, product, inventory;
  std::string figure;    // from GBK, bad bytes replaced, control chars kept; "" when none
  std::string previous;  // the previous check's figure, "" when none
  Outcome outcome = Outcome::no_answer;
  std::string time;  // RFC 3339, local offset, milliseconds
  std::optional<long long> stock;
  int status = 0;
};

inline ChangeAlert change_alert_of(const Event& event) {
  ChangeAlert alert;
  alert.item = event.item.name;
  alert.product = event.item.product;
  alert.inventory = event.item.inventory;
  alert.figure = event.figure.value_or("");
  alert.previous = event.previous_figure.value_or("");
  alert.outcome = event.outcome;
  alert.time = event.time_text;
  alert.stock = event.stock;
  alert.status = event.status;
  return alert;
}

// The key that tells items apart.
inline std::string item_key(const ChangeAlert& alert) {
  return alert.product + ':' + alert.inventory + '=' + alert.item;
}

}  // namespace fuelcard::watch
