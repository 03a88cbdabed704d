// Text lines, the status line and the summary of the watcher.
#include "report.h"

#include <algorithm>
#include <cstdio>

namespace fuelcard::watch {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The code point of the well-formed UTF-8 sequence at the start of `text`
// and its length; none for a malformed, overlong or surrogate sequence.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>(lead, 1);
  std::size_t length;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair<char32_t, std::size_t>(value, length);
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string number_text(long long value) { return std::to_string(value); }

// "1 check", "0 checks", "2 checks".
std::string counted(long long count, std::string_view one, std::string_view many) {
  return number_text(count) + " " + std::string(count == 1 ? one : many);
}

// A line shows this much of a figure; the JSON line keeps more.
constexpr std::size_t shown_figure_characters = 64;

// The first `characters` code points of well-formed UTF-8, "…" after a cut.
std::string shortened(const std::string& utf8, std::size_t characters) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < utf8.size(); ++count) {
    if (count == characters) return utf8.substr(0, end) + "…";
    const auto decoded = decode(std::string_view(utf8).substr(end));
    end += decoded ? decoded->second : 1;
  }
  return utf8;
}

}  // namespace

std::string terminal_safe(std::string_view utf8) {
  std::string safe;
  safe.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto decoded = decode(utf8);
    if (!decoded) {
      safe += replacement;
      utf8.remove_prefix(1);
      continue;
    }
    if (is_control(decoded->first)) {
      safe += replacement;
    } else {
      safe += utf8.substr(0, decoded->second);
    }
    utf8.remove_prefix(decoded->second);
  }
  return safe;
}

std::string duration_text(std::chrono::milliseconds duration) {
  char text[32];
  if (duration < std::chrono::seconds(1)) {
    std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(duration.count()));
  } else {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  }
  return text;
}

std::string describe_check(const CheckResult& result, const std::optional<std::string>& figure,
                           int timeout_seconds) {
  switch (result.outcome) {
    case Outcome::stock:
      return "库存 " + number_text(*result.stock);
    case Outcome::figure: {
      const std::string shown = figure.value_or("");
      std::string text = "库存 \"" + shortened(shown, shown_figure_characters) + "\"";
      return text + " (not a number)";
    }
    case Outcome::no_figure:
      return "answer without a figure (HTTP " + number_text(result.status) + ")";
    case Outcome::http_error:
      return "HTTP " + number_text(result.status);
    case Outcome::no_answer:
      // A time-out and a refusal read differently: the time shows which.
      if (result.latency >= std::chrono::seconds(timeout_seconds) - std::chrono::milliseconds(50)) {
        return "no answer within " + duration_text(std::chrono::seconds(timeout_seconds));
      }
      return "no answer after " + duration_text(result.latency);
  }
  return {};
}

std::string text_line(std::string_view time, std::string_view item, std::string_view description,
                      const std::optional<std::string>& previous) {
  std::string line;
  line.append(time).append("  ").append(item).append("  ").append(description);
  if (previous) line.append("  (was ").append(*previous).append(")");
  return line + "\n";
}

std::string sparkline(const std::deque<std::optional<long long>>& recent) {
  static constexpr std::string_view bars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  long long top = 0;
  for (const auto& stock : recent) {
    if (stock) top = std::max(top, *stock);
  }
  std::string line;
  for (const auto& stock : recent) {
    if (!stock) {
      line += ' ';
      continue;
    }
    const long long level = top == 0 ? 0 : (*stock * 7 + top - 1) / top;
    line += bars[std::clamp<long long>(level, 0, 7)];
  }
  return line;
}

std::string status_line(const std::vector<ItemStatus>& items, std::string_view last_check,
                        int columns) {
  std::string line;
  for (const auto& item : items) {
    if (!line.empty()) line += " | ";
    line += item.name + " " + (item.stock ? number_text(*item.stock) : std::string("-")) + " " +
            sparkline(item.recent) + " " + number_text(item.checks) + "/" +
            number_text(item.failures);
  }
  line += " | last ";
  line.append(last_check);
  // Cut to the width by characters; wide characters count as two columns.
  std::string fitted;
  int used = 0;
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto decoded = decode(rest);
    const std::size_t length = decoded ? decoded->second : 1;
    const int width = decoded && decoded->first >= 0x1100 && decoded->first < 0x2580 ? 1
                      : decoded && decoded->first >= 0x2E80                          ? 2
                                                                                     : 1;
    if (used + width > columns - 1) break;
    fitted.append(rest.substr(0, length));
    used += width;
    rest.remove_prefix(length);
  }
  return fitted;
}

std::string summary_line(const Totals& totals) {
  const long long failures = totals.no_answer + totals.http_error + totals.no_figure;
  return "fuelcard-watch: " + counted(totals.checks, "check", "checks") + ", " +
         counted(failures, "failure", "failures") + " (no_answer " + number_text(totals.no_answer) +
         ", http_error " + number_text(totals.http_error) + ", no_figure " +
         number_text(totals.no_figure) + "), " + counted(totals.changes, "change", "changes") +
         ", " + number_text(totals.skipped) + " skipped, in stock " +
         duration_text(totals.in_stock) + "\n";
}

}  // namespace fuelcard::watch
