// fuelcard-watch-chart: the charts of `fuelcard-watch chart`, which runs this
// program in its place with the same arguments. A program of its own so that
// only a chart loads Qt, not every watcher.
#include "chart/chart_command.h"
#include "platform/platform.h"
#include "text/process.h"

int main(int argc, char** argv) {
  using namespace fuelcard::watch;
  // As the watcher does before its commands: the item names are read in the
  // locale's charset.
  keep_standard_streams_open();
  fuelcard::exit_on_out_of_memory();
  init_console();
  return fuelcard::run_chart_command(argc, argv);
}
