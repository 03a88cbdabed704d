// fuelcard-watch: checks the shop's stock of one or more items headless and
// tells what changed, on stdout, in a history file and through alerts.
// `fuelcard-watch chart ...` draws history files (on Linux by running
// fuelcard-watch-chart in its place); `fuelcard-watch push-test` tries the
// push targets.
#include "chart/chart_command.h"
#include "cli/options.h"
#include "platform/platform.h"
#include "push_test_command.h"
#include "run_watch.h"
#include "text/process.h"
#include "web/automation.h"

int main(int argc, char** argv) {
  using namespace fuelcard::watch;
  // Before anything opens a file, or it could land on a closed stdout.
  keep_standard_streams_open();
  fuelcard::exit_on_out_of_memory();
  limit_heap_arenas();
  init_console();
  const std::vector<std::string> args = native_arguments(argc, argv);
  if (args.size() > 1 && args[1] == "chart") return fuelcard::run_chart_command(argc - 1, argv + 1);
  if (args.size() > 1 && args[1] == "push-test") {
    return run_push_test(args, "fuelcard-watch " FUELCARD_VERSION);
  }

  const ParsedCommandLine parsed =
      parse_command_line(args, surroundings_of_this_process(), "fuelcard-watch " FUELCARD_VERSION);
  if (!parsed.settings) {
    const Stream stream = parsed.message_to_stdout ? Stream::out : Stream::err;
    OutputCharset charset(stream);
    write_stream(stream, charset.encode(parsed.message));
    return parsed.exit_code;
  }
  fuelcard::init_web_platform();
  return run_watch(*parsed.settings);
}
