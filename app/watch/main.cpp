// fuelcard-watch: checks the shop's stock of one or more items headless and
// tells what changed, on stdout, in a history file and through alerts.
// `fuelcard-watch chart ...` draws history files.
#include <memory>
#include <mutex>

#include "alerts.h"
#include "chart/chart_command.h"
#include "cli/options.h"
#include "output.h"
#include "platform/platform.h"
#include "text/process.h"
#include "watcher.h"
#include "web/automation.h"

namespace {

using namespace fuelcard::watch;

// The watcher a stop signal goes to; the mutex keeps it alive while the
// signal thread hands the stop over.
std::mutex stop_mutex;
Watcher* running_watcher = nullptr;

int say(Stream stream, const std::string& utf8) {
  OutputCharset charset(stream);
  write_stream(stream, charset.encode(utf8));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file, or it could land on a closed stdout.
  keep_standard_streams_open();
  fuelcard::exit_on_out_of_memory();
  init_console();
  const std::vector<std::string> args = native_arguments(argc, argv);
  if (args.size() > 1 && args[1] == "chart") return fuelcard::run_chart_command(argc - 1, argv + 1);

  const ParsedCommandLine parsed =
      parse_command_line(args, surroundings_of_this_process(), "fuelcard-watch " FUELCARD_VERSION);
  if (!parsed.settings) {
    say(parsed.message_to_stdout ? Stream::out : Stream::err, parsed.message);
    return parsed.exit_code;
  }
  const WatchSettings& settings = *parsed.settings;

  std::unique_ptr<HistoryFile> history;
  if (!settings.history.empty()) {
    std::string error;
    history = HistoryFile::open(settings.history, error);
    if (!history) {
      say(Stream::err,
          "fuelcard-watch: " +
              value_message(settings, "history", settings.history, "cannot be opened: " + error) +
              "\n");
      return 2;
    }
  }

  fuelcard::init_web_platform();
  OutputThread output(!settings.quiet && is_terminal(Stream::err), history.get());
  const WarningSink warn = [&output, quiet = settings.quiet](std::string_view line) {
    if (!quiet) output.warning("fuelcard-watch: " + std::string(line) + "\n");
  };
  std::unique_ptr<HookRunner> hooks;
  if (!settings.on_change.empty()) hooks = std::make_unique<HookRunner>(settings.on_change, warn);
  std::unique_ptr<DesktopNotifier> notifier;
  if (settings.notify) notifier = DesktopNotifier::open(warn);

  Watcher watcher(settings, {hooks.get(), notifier.get()}, output, history != nullptr);
  {
    const std::lock_guard lock(stop_mutex);
    running_watcher = &watcher;
  }
  on_stop_request([](int exit_code) {
    const std::lock_guard lock(stop_mutex);
    if (running_watcher != nullptr) running_watcher->request_stop(exit_code);
  });
  const int exit_code = watcher.run();
  {
    const std::lock_guard lock(stop_mutex);
    running_watcher = nullptr;
  }
  return exit_code;
}
