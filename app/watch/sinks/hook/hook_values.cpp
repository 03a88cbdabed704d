// A hook run's arguments, environment and Windows command line.
#include "sinks/hook/hook_values.h"

namespace fuelcard::watch {

std::vector<std::string> hook_arguments(const ChangeAlert& alert) {
  return {alert.item, alert.figure, alert.previous, std::string(outcome_name(alert.outcome))};
}

bool is_withheld_variable(std::string_view name) {
  return name.starts_with("FUELCARD_PUSH_TOKEN_");
}

std::vector<std::string> hook_environment(const ChangeAlert& alert) {
  return {"FUELCARD_ITEM=" + alert.item,
          "FUELCARD_PRODUCT=" + alert.product,
          "FUELCARD_INVENTORY=" + alert.inventory,
          "FUELCARD_FIGURE=" + alert.figure,
          "FUELCARD_PREVIOUS=" + alert.previous,
          "FUELCARD_OUTCOME=" + std::string(outcome_name(alert.outcome)),
          "FUELCARD_TIME=" + alert.time};
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) line += ' ';
    if (i == 0) {
      // The program name ends at the first blank outside quotes; backslashes
      // in it are never escapes.
      const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
      line += quote ? '"' + arg + '"' : arg;
      continue;
    }
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Inside quotes, backslashes are literal unless a quote follows them:
    // then each one is doubled and the quote escaped. Backslashes before the
    // closing quote are doubled too.
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(2 * backslashes + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

}  // namespace fuelcard::watch
