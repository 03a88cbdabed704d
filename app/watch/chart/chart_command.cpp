#include "chart/chart_command.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QDateTime>

#include "chart/chart_picture.h"
#include "chart/history_reader.h"
#include "chart/output_file.h"
#include "chart/time_axis.h"

namespace fuelcard {
namespace {

constexpr std::string_view command_name = "fuelcard-watch chart";

void print_error(const std::string& message) {
  std::cerr << command_name << ": " << message << '\n';
}
void print_warning(const std::string& message) {
  std::cerr << command_name << ": warning: " << message << '\n';
}

std::optional<ChartFormat> format_of(const std::string& path) {
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "png") return ChartFormat::png;
  if (extension == "svg") return ChartFormat::svg;
  return std::nullopt;
}

// An --item name as typed, in the charset of the process's LC_CTYPE locale,
// as UTF-8, which the history files hold; unchanged where it is UTF-8 or
// ASCII already or does not convert.
std::string typed_text_as_utf8(const std::string& text) {
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; })) return text;
  const char* charset = nl_langinfo(CODESET);
  if (charset == nullptr || strcasecmp(charset, "UTF-8") == 0 || strcasecmp(charset, "utf8") == 0)
    return text;
  const iconv_t converter = iconv_open("UTF-8", charset);
  if (converter == reinterpret_cast<iconv_t>(-1)) return text;
  std::string in = text;
  std::string out(text.size() * 4, '\0');
  char* in_at = in.data();
  std::size_t in_left = in.size();
  char* out_at = out.data();
  std::size_t out_left = out.size();
  const bool converted =
      iconv(converter, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1) &&
      in_left == 0;
  iconv_close(converter);
  if (!converted) return text;
  out.resize(out.size() - out_left);
  return out;
}

// How far local time is ahead of UTC at `ms`.
std::int64_t local_offset_ms(std::int64_t ms) {
  return std::int64_t{QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc()} * 1000;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int chart_command(int argc, char** argv) {
  CLI::App app{"Draws each item's stock over time from fuelcard-watch history files.",
               std::string(command_name)};
  std::vector<std::string> files;
  std::string output;
  std::vector<std::string> items;
  std::string since;
  int width = 1200;
  int height = 600;
  app.add_option("FILE", files, "one or more history files written by fuelcard-watch --history")
      ->required();
  app.add_option("--output,-o", output, "the chart to write, a .png or .svg file (required)")
      ->required()
      ->option_text("FILE");
  // One name per --item, so files may follow it.
  app.add_option("--item", items, "draw only this item (by name; repeatable)")
      ->allow_extra_args(false)
      ->option_text("NAME");
  app.get_option("FILE")->option_text("...");
  app.add_option("--since", since, "only the last DURATION, e.g. 30m, 24h, 7d")
      ->option_text("DURATION");
  app.add_option("--width", width, "width in pixels, 480 to 8000 (default 1200)")
      ->check(CLI::Range(480, 8000))
      ->option_text("PIXELS");
  app.add_option("--height", height, "height in pixels, 320 to 4000 (default 600)")
      ->check(CLI::Range(320, 4000))
      ->option_text("PIXELS");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    print_error(e.what());
    return 2;
  }

  const auto format = format_of(output);
  if (!format) {
    print_error("--output: '" + output + "' must end in .png or .svg");
    return 2;
  }
  // Before the long part: an output that is not a file is a bad value.
  if (const OutputPlace place = examine_output(output); place.kind == OutputKind::refused) {
    print_error("--output: '" + output + "' " + place.refusal);
    return 2;
  }
  // About one time label per 130 pixels.
  const int max_intervals = std::clamp(width / 130, 2, 12);
  HistorySelection selection;
  // The names as typed, for messages, by their UTF-8 form.
  std::map<std::string, std::string> typed_names;
  for (const std::string& name : items) {
    selection.items.push_back(typed_text_as_utf8(name));
    typed_names.emplace(selection.items.back(), name);
  }
  selection.columns = width;
  if (app.count("--since") > 0) {
    const auto span = parse_duration_ms(since);
    if (!span) {
      print_error("--since: '" + since + "' is not a duration such as 30m, 24h or 7d");
      return 2;
    }
    // The span asked for, widened back to a whole tick.
    selection.end_ms = now_ms();
    selection.start_ms = round_time_axis(*selection.end_ms - *span, *selection.end_ms,
                                         max_intervals, local_offset_ms(*selection.end_ms))
                             .start_ms;
  }

  HistoryRead read = read_history(files, selection);
  if (!read.error.empty()) {
    print_error(read.error);
    return 2;
  }
  if (read.skipped > 0) {
    print_warning("skipped " + std::to_string(read.skipped) +
                  (read.skipped == 1 ? " line that does not parse" : " lines that do not parse") +
                  " (the first at " + read.first_skipped + ")");
  }
  if (read.left_out_items > 0) {
    print_warning("more than " + std::to_string(selection.max_items) +
                  " items; drew the first of them (choose with --item)");
  }

  ChartPicture picture;
  picture.width = width;
  picture.height = height;
  std::int64_t first_ms = std::numeric_limits<std::int64_t>::max();
  std::int64_t last_ms = std::numeric_limits<std::int64_t>::min();
  std::vector<std::string> missing;
  for (const ItemHistory& item : read.items) {
    if (item.checks == 0) {
      if (!selection.items.empty()) missing.push_back("'" + typed_names[item.name] + "'");
      continue;
    }
    if (!item.columns.empty()) {
      first_ms = std::min(first_ms, item.columns.by_index.begin()->second.first_ms);
      last_ms = std::max(last_ms, item.columns.by_index.rbegin()->second.last_ms);
    }
    picture.items.push_back(ChartItem{item.name, {}});
  }
  std::string missing_names;
  for (const std::string& name : missing)
    missing_names += (missing_names.empty() ? "" : ", ") + name;
  if (picture.items.empty()) {
    print_error(items.empty() ? "no history lines to draw"
                              : "no history lines for the chosen items (" + missing_names + ")");
    return 2;
  }
  if (!items.empty() && !missing.empty()) print_warning("no history lines for " + missing_names);
  // With --since the lines run from the span's start to now. Without it the
  // axis holds the first line to a little past the last one (a single moment
  // gets a minute), and the last states are drawn to its end, so they show.
  std::int64_t lines_start_ms = 0, lines_end_ms = 0;
  if (selection.start_ms) {
    lines_start_ms = *selection.start_ms;
    lines_end_ms = *selection.end_ms;
    picture.axis =
        round_time_axis(lines_start_ms, lines_end_ms, max_intervals, local_offset_ms(lines_end_ms));
  } else {
    const std::int64_t room_ms =
        last_ms > first_ms ? std::max<std::int64_t>((last_ms - first_ms) / 40, 1) : 60'000;
    picture.axis =
        round_time_axis(first_ms, last_ms + room_ms, max_intervals, local_offset_ms(last_ms));
    lines_start_ms = first_ms;
    lines_end_ms = picture.axis.end_ms;
  }
  std::size_t drawn = 0;
  for (const ItemHistory& item : read.items) {
    if (item.checks == 0) continue;
    std::optional<StockState> before;
    if (item.before) before = item.before->second;
    picture.items[drawn++].steps =
        stock_steps(item.columns.columns(), before, lines_start_ms, lines_end_ms);
  }

  // A QApplication for the drawing when the process has none, ended before
  // returning. Qt keeps the argument count and vector it is given.
  int qt_argc = 1;
  char qt_name[] = "fuelcard-watch";
  char* qt_argv[] = {qt_name, nullptr};
  std::optional<QApplication> application;
  if (QCoreApplication::instance() == nullptr) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    application.emplace(qt_argc, qt_argv);
  } else if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    print_error("the chart needs a QApplication, and another kind of application is running");
    return 1;
  }
  const std::string error = write_chart(picture, output, *format);
  if (!error.empty()) {
    print_error(error);
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> parse_duration_ms(std::string_view text) {
  double total_ms = 0;
  std::size_t pos = 0;
  if (text.empty()) return std::nullopt;
  while (pos < text.size()) {
    const std::size_t start = pos;
    while (pos < text.size() && ((text[pos] >= '0' && text[pos] <= '9') || text[pos] == '.')) ++pos;
    const std::string_view number = text.substr(start, pos - start);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                              std::chars_format::fixed);
    if (number.empty() || number.front() == '.' || number.back() == '.' || error != std::errc{} ||
        end != number.data() + number.size() || pos == text.size())
      return std::nullopt;
    double unit_ms = 0;
    switch (text[pos++]) {
      case 's':
        unit_ms = 1e3;
        break;
      case 'm':
        unit_ms = 60e3;
        break;
      case 'h':
        unit_ms = 3600e3;
        break;
      case 'd':
        unit_ms = 86400e3;
        break;
      case 'w':
        unit_ms = 7 * 86400e3;
        break;
      default:
        return std::nullopt;
    }
    total_ms += value * unit_ms;
  }
  // Up to about a thousand years; more is surely a typing error.
  if (!(total_ms >= 1) || total_ms > 3.2e13) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(total_ms));
}

int run_chart_command(int argc, char** argv) {
  try {
    return chart_command(argc, argv);
  } catch (const std::exception& e) {
    print_error(e.what());
    return 1;
  } catch (...) {
    print_error("unexpected failure");
    return 1;
  }
}

}  // namespace fuelcard
