// The lines on stdout.
#include "sinks/stdout_sink.h"

#include "report/check_text.h"
#include "utf8/utf8.h"

namespace fuelcard::watch {

StdoutSink::StdoutSink(const WatchSettings& settings, std::shared_ptr<ConsoleWriter> writer,
                       bool own_writer, WarningSink warn, std::function<void(int)> request_stop)
    : format_(settings.format),
      every_(settings.every),
      timeout_seconds_(settings.timeout_seconds),
      writer_(std::move(writer)),
      own_writer_(own_writer),
      warn_(std::move(warn)),
      request_stop_(std::move(request_stop)) {}

std::string StdoutSink::line_of(const Event& event) const {
  if (format_ == OutputFormat::jsonl) return event.json;
  std::optional<std::string> was;
  const auto previous = previous_facts_of(event);
  if (event.changed && previous) was = describe_previous(*previous, timeout_seconds_);
  return text_line(people_time(event.time_text), utf8::safe(event.item.name),
                   describe_check(facts_of(event), timeout_seconds_), was);
}

void StdoutSink::on_event(const EventPtr& event) {
  // With --every each check once, else each change: a changed check prints
  // on its change event, which follows its check event.
  const bool shown = every_ ? (event->kind == EventKind::change ||
                               (event->kind == EventKind::check && !event->changed))
                            : event->kind == EventKind::change;
  if (!shown) return;
  const auto form =
      format_ == OutputFormat::jsonl ? ConsoleWriter::Form::bytes : ConsoleWriter::Form::text;
  if (!writer_->write(Stream::out, line_of(*event), form) && !dropping_) {
    dropping_ = true;
    written_when_dropping_ = writer_->written(Stream::out);
  }
  // Read again: the lines dropped meanwhile are told, once.
  if (dropping_ && writer_->written(Stream::out) > written_when_dropping_) {
    dropping_ = false;
    tell_what_went_wrong();
  }
  if (!failure_told_ && writer_->failure(Stream::out)) tell_what_went_wrong();
}

void StdoutSink::tell_what_went_wrong() {
  const long long dropped = writer_->dropped(Stream::out);
  if (dropped > drops_told_) {
    const long long lines = dropped - drops_told_;
    warn_("stdout was not read: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
          " dropped");
    drops_told_ = dropped;
  }
  if (const auto failure = writer_->failure(Stream::out); failure && !failure_told_) {
    failure_told_ = true;
    warn_("stdout cannot be written: " + *failure);
    request_stop_(1);
  }
}

bool StdoutSink::drain(std::chrono::milliseconds limit) {
  const bool done = writer_->flush(limit);
  if (writer_->failure(Stream::out) && !failure_told_) tell_what_went_wrong();
  return done || writer_->failure(Stream::out).has_value();
}

void StdoutSink::stop(std::chrono::milliseconds grace) {
  if (own_writer_) {
    writer_->stop(grace);
  } else {
    writer_->flush(grace);
  }
  tell_what_went_wrong();
}

SinkReport StdoutSink::report() const {
  SinkReport report;
  report.lost_output =
      writer_->failure(Stream::out).has_value() || writer_->dropped(Stream::out) > 0;
  return report;
}

MadeSink make_stdout_sink(const SinkContext& context) {
  // On one terminal with the status line, stdout's lines go through the
  // writer that takes the status line away first; else through their own.
  const bool shared = context.status_line && is_terminal(Stream::out);
  auto writer = shared ? context.console : std::make_shared<ConsoleWriter>(false);
  return {std::make_unique<StdoutSink>(*context.settings, std::move(writer), !shared, context.warn,
                                       context.request_stop),
          {}};
}

}  // namespace fuelcard::watch
