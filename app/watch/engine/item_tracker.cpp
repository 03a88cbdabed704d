// What one finished check does to its item.
#include "engine/item_tracker.h"

#include "platform/platform.h"
#include "report/check_text.h"

namespace fuelcard::watch {
namespace {

std::optional<std::string> utf8_figure(const CheckResult& result) {
  if (!result.figure) return std::nullopt;
  return gbk_to_utf8(*result.figure);
}

EventPtr with_kind(const Event& check, EventKind kind, std::uint64_t& last_event_id) {
  Event event = check;
  event.kind = kind;
  event.id = ++last_event_id;
  return std::make_shared<const Event>(std::move(event));
}

}  // namespace

ItemTracker::ItemTracker(std::size_t index, WatchItem item, ScheduleClock::time_point origin,
                         const ItemRules& rules)
    : index_(index),
      item_(std::move(item)),
      rules_(rules),
      schedule_(origin, rules.period, rules.longest_backoff) {
  auto fresh = std::make_shared<ItemSnapshot>();
  fresh->item = item_;
  snapshot_ = std::move(fresh);
}

std::optional<ScheduleClock::time_point> ItemTracker::next_due() const {
  if (schedule_.in_flight() || (rules_.count && started_ >= *rules_.count)) return std::nullopt;
  return schedule_.next_due();
}

void ItemTracker::start() {
  schedule_.start();
  ++started_;
}

Event ItemTracker::check_event(const CheckResult& result, const LocalTime& local,
                               const CheckEnd& end, bool more) const {
  Event check;
  check.kind = EventKind::check;
  check.item_index = index_;
  check.item = item_;
  check.time = local.instant;
  check.time_text = rfc3339_time(local);
  check.outcome = result.outcome;
  check.figure = utf8_figure(result);
  check.stock = result.stock;
  check.status = result.status;
  check.latency = result.latency;
  if (result.outcome == Outcome::no_answer) {
    check.reason = no_answer_reason(result.reason, result.latency, rules_.timeout_seconds);
  }
  if (last_) {
    check.previous_outcome = last_->outcome;
    check.previous_figure = last_figure_;
    check.previous_stock = last_->stock;
    check.previous_status = last_->status;
    check.previous_latency = last_->latency;
  }
  check.failures_in_row = is_failure(result.outcome) ? failures_in_row_ + 1 : 0;
  check.in_stock_at = rules_.in_stock_at;
  // A wait matters only when a check follows it.
  if (more && end.wait) {
    check.backoff_wait = end.wait;
    check.backoff_by_retry_after = end.by_retry_after;
    check.backoff_began = end.backoff_started;
  }
  check.json = json_line(
      {check.time_text, &item_, &result, check.figure, check.previous_figure, rules_.insecure});
  return check;
}

std::vector<EventPtr> ItemTracker::finish(const CheckResult& result, ScheduleClock::time_point at,
                                          const LocalTime& local, double jitter,
                                          std::uint64_t& last_event_id) {
  const long long skipped_before = schedule_.skipped();
  const CheckEnd end = schedule_.finish(at, result, jitter);
  const bool more = !rules_.count || started_ < *rules_.count;
  // Ticks after an item's last check are not skipped: none was due.
  if (more) skipped_ += schedule_.skipped() - skipped_before;

  Event check = check_event(result, local, end, more);
  const bool change = is_change(last_ ? &*last_ : nullptr, result);
  check.changed = change;
  const bool answered = !is_failure(result.outcome);
  const bool in_stock_now = result.stock && *result.stock >= rules_.in_stock_at;
  const int failures_before = failures_in_row_;

  std::vector<EventPtr> events;
  check.id = ++last_event_id;
  events.push_back(std::make_shared<const Event>(check));
  if (change) events.push_back(with_kind(check, EventKind::change, last_event_id));
  if (!answered) events.push_back(with_kind(check, EventKind::failure, last_event_id));
  if (answered && failures_before > 0) {
    Event recovery = check;
    recovery.failures_in_row = failures_before;  // the run that ended
    events.push_back(with_kind(recovery, EventKind::recovery, last_event_id));
  }
  if (in_stock_now && !in_stock_) {
    events.push_back(with_kind(check, EventKind::in_stock, last_event_id));
  }
  if (answered && !in_stock_now && in_stock_) {
    events.push_back(with_kind(check, EventKind::out_of_stock, last_event_id));
  }

  count(result, change);
  follow_stock(in_stock_now, answered, at);
  remember(result, check, change);
  return events;
}

void ItemTracker::count(const CheckResult& result, bool change) {
  ++checks_;
  if (change) ++changes_;
  if (result.outcome == Outcome::no_answer) ++no_answer_;
  if (result.outcome == Outcome::http_error) ++http_error_;
  if (result.outcome == Outcome::no_figure) ++no_figure_;
  if (is_failure(result.outcome)) {
    ++failures_;
    ++failures_in_row_;
  } else {
    failures_in_row_ = 0;
  }
}

void ItemTracker::follow_stock(bool in_stock_now, bool answered, ScheduleClock::time_point at) {
  if (in_stock_now && !in_stock_) {
    in_stock_ = true;
    ever_in_stock_ = true;
    in_stock_since_ = at;
  } else if (answered && !in_stock_now && in_stock_) {
    in_stock_ = false;
    in_stock_before_ += at - *in_stock_since_;
    in_stock_since_.reset();
  }
}

void ItemTracker::remember(const CheckResult& result, const Event& check, bool change) {
  recent_.push_back({result.stock, result.outcome});
  if (recent_.size() > snapshot_recent_checks) recent_.pop_front();

  auto next = std::make_shared<ItemSnapshot>(*snapshot_);
  next->outcome = result.outcome;
  next->figure = check.figure;
  next->stock = result.stock;
  next->status = result.status;
  next->reason = check.reason;
  next->latency = result.latency;
  next->last_check = check.time;
  if (change) next->last_change = check.time;
  next->checks = checks_;
  next->failures = failures_;
  next->failures_in_row = failures_in_row_;
  next->in_stock = in_stock_;
  next->recent.assign(recent_.begin(), recent_.end());
  if (is_failure(result.outcome)) {
    next->last_error = describe_check(facts_of(check), rules_.timeout_seconds);
    next->last_error_time = check.time;
  }
  snapshot_ = std::move(next);

  last_ = result;
  last_figure_ = check.figure;
}

void ItemTracker::add_to(Totals& totals, ScheduleClock::time_point end) const {
  totals.checks += checks_;
  totals.no_answer += no_answer_;
  totals.http_error += http_error_;
  totals.no_figure += no_figure_;
  totals.changes += changes_;
  totals.skipped += skipped_ + schedule_.skipped_while_running(end);
  totals.ever_in_stock = totals.ever_in_stock || ever_in_stock_;
  auto in_stock = in_stock_before_;
  if (in_stock_since_ && end > *in_stock_since_) in_stock += end - *in_stock_since_;
  totals.in_stock += std::chrono::duration_cast<std::chrono::milliseconds>(in_stock);
}

}  // namespace fuelcard::watch
