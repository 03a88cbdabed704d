// `fuelcard-watch chart FILE... --output stock.png|stock.svg`: draws each
// item's stock over time from watcher history files. Options: --item NAME
// (repeatable), --since DURATION (30m, 24h, 7d, 1h30m), --width, --height.
// --item names are read in the charset of the process's LC_CTYPE locale
// (the history files hold UTF-8); file names are used as given.
// The output is written only as a regular file (see output_file.h).
// Exit codes: 0 chart written; 2 bad option or value (an output that exists
// and is not a regular file or a link to one included), unreadable file or
// nothing to draw (one line on stderr); 1 any other fatal error. Lines that do
// not parse are skipped with one warning line on stderr.
//
// Threading: call from the main thread. When the process has no QApplication
// it makes one for the drawing (on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise) and ends it before returning; otherwise it
// uses the one there is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fuelcard {

// argv[0] names the command and is not read ("chart", or the program's path
// in fuelcard-watch-chart); the rest are the chart's own options and files.
// Its messages name it "fuelcard-watch chart" either way.
int run_chart_command(int argc, char** argv);

// "30m", "24h", "7d", "1.5h", "1h30m" (units s, m, h, d, w) as milliseconds;
// nothing when it is not such a duration or is zero.
std::optional<std::int64_t> parse_duration_ms(std::string_view text);

}  // namespace fuelcard
