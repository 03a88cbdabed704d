// The back-off notices.
#include "sinks/notice_sink.h"

#include "report/check_text.h"
#include "utf8/utf8.h"

namespace fuelcard::watch {

NoticeSink::NoticeSink(std::shared_ptr<ConsoleWriter> console, int timeout_seconds)
    : console_(std::move(console)), timeout_seconds_(timeout_seconds) {}

void NoticeSink::on_event(const EventPtr& event) {
  if (event->kind != EventKind::check || !event->backoff_wait) return;
  if (!event->backoff_began && !event->backoff_by_retry_after) return;
  CheckFacts facts = facts_of(*event);
  facts.figure.reset();  // a back-off is never about the figure
  console_->write(Stream::err,
                  "fuelcard-watch: " + utf8::safe(event->item.name) + ": " +
                      describe_check(facts, timeout_seconds_) + "; next check in " +
                      duration_text(*event->backoff_wait) +
                      (event->backoff_by_retry_after ? " (Retry-After)\n" : " (backing off)\n"),
                  ConsoleWriter::Form::text);
}

bool NoticeSink::drain(std::chrono::milliseconds) { return true; }

void NoticeSink::stop(std::chrono::milliseconds) {}

MadeSink make_notice_sink(const SinkContext& context) {
  if (context.settings->quiet) return {};
  return {std::make_unique<NoticeSink>(context.console, context.settings->timeout_seconds), {}};
}

}  // namespace fuelcard::watch
