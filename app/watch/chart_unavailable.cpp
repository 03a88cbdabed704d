// `fuelcard-watch chart` where the program is built without the charts (the
// Windows console program): one line saying so, exit 2.
#include <cstdio>

#include "chart/chart_command.h"

namespace fuelcard {

int run_chart_command(int, char**) {
  std::fputs("fuelcard-watch: chart is not available in this build\n", stderr);
  return 2;
}

}  // namespace fuelcard
