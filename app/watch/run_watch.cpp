// The wiring of a watch and the way it ends.
#include "run_watch.h"

#include <mutex>

#include "engine/watch_clock.h"
#include "engine/watcher.h"
#include "platform/platform.h"
#include "report/summary.h"
#include "serve/listen_address.h"
#include "serve/live_server.h"
#include "sinks/make_sinks.h"
#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

using std::chrono::milliseconds;

// How often a wait without end looks whether a stop request came.
constexpr milliseconds stop_poll{100};
// The summary's time to reach stderr, even when the sinks used up their grace.
constexpr milliseconds summary_grace{150};

// The watcher a stop signal goes to; the mutex keeps it alive while the
// signal thread hands the stop over.
std::mutex stop_mutex;
Watcher* running_watcher = nullptr;

bool is_stop_signal(int exit_code) { return exit_code > 128; }

milliseconds time_left(const StopRequest& stop) {
  const auto left = stop.deadline - ScheduleClock::now();
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(left));
}

// Waits until `done(stop_poll)` is true, or a stop request comes.
template <typename Done>
std::optional<StopRequest> wait_unless_stopped(const Watcher& watcher, Done done) {
  while (!done(stop_poll)) {
    if (auto stop = watcher.stop_request()) return stop;
  }
  return std::nullopt;
}

// The end of a watch the engine has finished: see run_watch.h.
int end_watch(const RunEnd& end, const Watcher& watcher, const MadeSinks& made,
              ConsoleWriter& console, const WatchSettings& settings) {
  std::optional<StopRequest> stop = end.stop;
  // At a normal end everything handed over is delivered, however long that
  // takes (a slow reader, a hook that runs long), unless a stop request comes.
  for (const auto& sink : made.sinks) {
    if (!stop) stop = wait_unless_stopped(watcher, [&](milliseconds d) { return sink->drain(d); });
  }
  // Delivered: the sinks end now, so that their last words come before the summary.
  if (!stop) {
    for (const auto& sink : made.sinks) sink->stop(milliseconds(0));
  }

  std::vector<std::string> more;
  bool lost_output = false;
  for (const auto& sink : made.sinks) {
    SinkReport report = sink->report();
    lost_output = lost_output || report.lost_output;
    for (auto& part : report.summary) more.push_back(std::move(part));
  }
  // The status line goes for good before the summary takes its place.
  console.end_status();
  if (!settings.quiet) {
    console.write(Stream::err, summary_line(end.totals, more), ConsoleWriter::Form::text);
  }
  // After a stop each sink has what is left of its grace, the history first;
  // then the hooks are ended.
  if (stop) {
    for (const auto& sink : made.sinks) sink->stop(time_left(*stop));
  }
  if (stop) {
    console.flush(std::max(time_left(*stop), summary_grace));
  } else if (auto late =
                 wait_unless_stopped(watcher, [&](milliseconds d) { return console.flush(d); })) {
    stop = late;
  }
  for (const auto& sink : made.sinks) lost_output = lost_output || sink->report().lost_output;

  int exit_code = stop ? stop->exit_code : end.exit_code;
  if (stop && is_stop_signal(exit_code)) end_by_stop_signal(exit_code);
  if (lost_output) exit_code = 1;
  if (end.exchanges_left) end_process(exit_code);  // a thread still hangs in an exchange
  console.stop(milliseconds(0));
  return exit_code;
}

// --serve: the live page, started before the sinks so that its URL is the
// first line on stderr. Null without --serve; failed when it cannot serve.
// The reason may name the token file: shown safely, like any path.
struct LivePage {
  std::unique_ptr<serve::LiveServer> server;
  bool failed = false;
};

LivePage start_live_page(const WatchSettings& settings, const SnapshotBoard& board,
                         ConsoleWriter& console, const WarningSink& warn) {
  if (settings.serve.empty()) return {};
  const serve::ListenAddress address = serve::parse_listen_address(settings.serve).address;
  serve::ServeSettings serving;
  serving.host = address.host;
  serving.port = address.port;
  if (!settings.serve_token_file.empty()) serving.token_file = settings.serve_token_file;
  if (!settings.history.empty()) serving.history_file = settings.history;
  serving.version = FUELCARD_VERSION;
  serve::LiveServer::Started started = serve::LiveServer::start(board, serving, warn);
  const std::string line = started.server
                               ? "serving the live page at " + started.server->url()
                               : value_message(settings, "serve", settings.serve,
                                               "cannot be served: " + utf8::safe(started.error));
  console.write(Stream::err, "fuelcard-watch: " + line + "\n", ConsoleWriter::Form::text);
  const bool failed = started.server == nullptr;
  return {std::move(started.server), failed};
}

}  // namespace

int run_watch(const WatchSettings& settings) {
  const bool status_line = !settings.quiet && is_terminal(Stream::err);
  auto console = std::make_shared<ConsoleWriter>(status_line);
  const WarningSink warn = [console](std::string_view line) {
    console->write(Stream::err, "fuelcard-watch: " + utf8::safe(line) + "\n",
                   ConsoleWriter::Form::text);
  };
  ReachPlan reach = start_reach(settings, warn);
  if (!reach.error.empty()) {
    console->write(Stream::err, "fuelcard-watch: " + utf8::safe(reach.error) + "\n",
                   ConsoleWriter::Form::text);
    console->stop(milliseconds(5000));
    return 2;
  }
  SnapshotBoard board(settings.items, std::chrono::system_clock::now());
  Watcher* watcher_for_sinks = nullptr;  // set before any event: sinks ask from the engine's thread
  SinkContext context{&settings, &board, console, status_line, warn,
                      [&](int code) {
                        if (watcher_for_sinks != nullptr) watcher_for_sinks->request_stop(code);
                      },
                      {}};
  LivePage live = start_live_page(settings, board, *console, warn);
  if (live.failed) {
    console->stop(milliseconds(5000));
    return 2;
  }
  if (live.server) {
    context.push_tally = [count = live.server->push_counter()](std::string_view kind,
                                                                std::string_view end) {
      count(kind, end == "delivered" ? serve::PushResult::delivered
                  : end == "failed"  ? serve::PushResult::failed
                                     : serve::PushResult::dropped);
    };
  }
  MadeSinks made = make_sinks(context);
  if (!made.error.empty()) {
    console->write(Stream::err, "fuelcard-watch: " + made.error + "\n", ConsoleWriter::Form::text);
    console->stop(milliseconds(5000));
    return 2;
  }
  if (live.server) made.sinks.push_back(std::move(live.server));  // last: the history first

  SystemClock clock;
  Watcher watcher(
      settings,
      {&checking_platform(), &clock, made.pointers(), &board, {}, std::move(reach.items), warn});
  watcher_for_sinks = &watcher;
  {
    const std::lock_guard lock(stop_mutex);
    running_watcher = &watcher;
  }
  on_stop_request([](int exit_code) {
    const std::lock_guard lock(stop_mutex);
    if (running_watcher != nullptr) running_watcher->request_stop(exit_code);
  });
  const RunEnd end = watcher.run();
  const int exit_code = end_watch(end, watcher, made, *console, settings);
  {
    const std::lock_guard lock(stop_mutex);
    running_watcher = nullptr;
  }
  return exit_code;
}

}  // namespace fuelcard::watch
