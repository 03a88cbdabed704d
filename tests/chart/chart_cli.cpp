// Runs the chart command as fuelcard-watch would: `chart_cli ARGS...` is
// `fuelcard-watch chart ARGS...`.
#include "chart/chart_command.h"

int main(int argc, char** argv) {
  static char chart[] = "chart";
  argv[0] = chart;
  return fuelcard::run_chart_command(argc, argv);
}
