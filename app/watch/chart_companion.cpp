// `fuelcard-watch chart` on Linux: runs fuelcard-watch-chart in this
// process's place, so that the watcher itself loads no Qt. Exit 2 with one
// line when that program cannot be run.
#include <string>
#include <vector>

#include "chart/chart_command.h"
#include "platform/platform.h"

namespace fuelcard {

int run_chart_command(int argc, char** argv) {
  using namespace fuelcard::watch;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::string error =
      run_companion_program("fuelcard-watch-chart", FUELCARD_COMPANION_FOLDER, arguments);
  OutputCharset charset(Stream::err);
  write_stream(
      Stream::err,
      charset.encode("fuelcard-watch chart: cannot run the chart program: " + error + "\n"));
  return 2;
}

}  // namespace fuelcard
