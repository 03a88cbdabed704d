#include "serve/metrics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "utf8/utf8.h"

namespace fuelcard::watch::serve {
namespace {

constexpr std::array<Outcome, outcome_count> all_outcomes = {
    Outcome::no_answer, Outcome::http_error, Outcome::stock, Outcome::figure, Outcome::no_figure};

std::size_t outcome_slot(Outcome outcome) {
  for (std::size_t i = 0; i < all_outcomes.size(); ++i)
    if (all_outcomes[i] == outcome) return i;
  return 0;
}

// The shortest text that reads back as the same double: "0.05", not
// "0.050000000000000003"; whole numbers without an exponent ("10").
std::string number(double value) {
  char text[40];
  if (value == static_cast<double>(static_cast<long long>(value)) && value > -1e15 &&
      value < 1e15) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return text;
  }
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

double seconds_since_epoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

struct Family {
  std::string& out;
  void header(std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, std::string_view labels, std::string_view value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
  }
};

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

std::string item_labels(const ItemSnapshot& item) {
  return label("item", utf8::safe(item.item.name)) + "," + label("product", item.item.product) +
         "," + label("inventory", item.item.inventory);
}

}  // namespace

std::string_view push_result_name(PushResult result) {
  switch (result) {
    case PushResult::delivered:
      return "delivered";
    case PushResult::failed:
      return "failed";
    case PushResult::dropped:
      return "dropped";
  }
  return "failed";
}

void MetricCounts::count_event(const Event& event) {
  if (event.kind != EventKind::check) return;
  const double seconds = std::chrono::duration<double>(event.latency).count();
  std::size_t bucket = 0;
  while (bucket < check_duration_buckets.size() && seconds > check_duration_buckets[bucket])
    ++bucket;
  const std::lock_guard lock(mutex_);
  if (event.item_index >= values_.checks.size()) values_.checks.resize(event.item_index + 1);
  ++values_.checks[event.item_index][outcome_slot(event.outcome)];
  ++values_.duration_buckets[bucket];
  values_.duration_sum_seconds += seconds;
  ++values_.duration_count;
}

void MetricCounts::count_push(std::string_view target, PushResult result) {
  const std::lock_guard lock(mutex_);
  ++values_.pushes[{std::string(target), std::string(push_result_name(result))}];
}

MetricValues MetricCounts::read() const {
  const std::lock_guard lock(mutex_);
  return values_;
}

std::string escape_label_value(std::string_view value) {
  const std::string valid = utf8::valid(value);
  std::string escaped;
  escaped.reserve(valid.size());
  for (const char c : valid) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

std::string render_metrics(const StatusSnapshot& snapshot, const MetricValues& values,
                           std::string_view version) {
  std::string out;
  Family family{out};

  family.header("fuelcard_item_stock", "gauge",
                "Stock of the item at its last check; absent while unknown.");
  for (const ItemSnapshotPtr& item : snapshot.items)
    if (item && item->stock)
      family.sample("fuelcard_item_stock", item_labels(*item), std::to_string(*item->stock));

  family.header("fuelcard_item_in_stock", "gauge",
                "1 when the last answered check was at or above the in-stock threshold.");
  for (const ItemSnapshotPtr& item : snapshot.items)
    if (item)
      family.sample("fuelcard_item_in_stock", item_labels(*item), item->in_stock ? "1" : "0");

  family.header("fuelcard_item_last_check_timestamp_seconds", "gauge",
                "When the item's last check ended (Unix time).");
  for (const ItemSnapshotPtr& item : snapshot.items)
    if (item && item->last_check)
      family.sample("fuelcard_item_last_check_timestamp_seconds", item_labels(*item),
                    number(seconds_since_epoch(*item->last_check)));

  family.header("fuelcard_item_last_change_timestamp_seconds", "gauge",
                "When the item's last change was seen (Unix time).");
  for (const ItemSnapshotPtr& item : snapshot.items)
    if (item && item->last_change)
      family.sample("fuelcard_item_last_change_timestamp_seconds", item_labels(*item),
                    number(seconds_since_epoch(*item->last_change)));

  family.header("fuelcard_checks_total", "counter", "Checks since the start, by outcome.");
  for (std::size_t i = 0; i < snapshot.items.size(); ++i) {
    if (!snapshot.items[i]) continue;
    const std::string labels = item_labels(*snapshot.items[i]);
    for (std::size_t slot = 0; slot < all_outcomes.size(); ++slot) {
      const std::uint64_t count = i < values.checks.size() ? values.checks[i][slot] : 0;
      family.sample("fuelcard_checks_total",
                    labels + "," + label("outcome", outcome_name(all_outcomes[slot])),
                    std::to_string(count));
    }
  }

  family.header("fuelcard_check_duration_seconds", "histogram",
                "Time from sending a check to its answer or time-out.");
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < check_duration_buckets.size(); ++b) {
    cumulative += values.duration_buckets[b];
    family.sample("fuelcard_check_duration_seconds_bucket",
                  label("le", number(check_duration_buckets[b])), std::to_string(cumulative));
  }
  cumulative += values.duration_buckets.back();
  family.sample("fuelcard_check_duration_seconds_bucket", label("le", "+Inf"),
                std::to_string(cumulative));
  family.sample("fuelcard_check_duration_seconds_sum", "", number(values.duration_sum_seconds));
  family.sample("fuelcard_check_duration_seconds_count", "", std::to_string(values.duration_count));

  family.header("fuelcard_pushes_total", "counter", "Pushes finished, by target and result.");
  for (const auto& [key, count] : values.pushes)
    family.sample("fuelcard_pushes_total",
                  label("target", key.first) + "," + label("result", key.second),
                  std::to_string(count));

  family.header("fuelcard_build_info", "gauge", "The watcher's version; always 1.");
  family.sample("fuelcard_build_info", label("version", version), "1");
  return out;
}

}  // namespace fuelcard::watch::serve
