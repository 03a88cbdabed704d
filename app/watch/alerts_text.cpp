// The plain values of an alert: a hook run's arguments and environment, the
// notification's text and the Windows command line. No platform code here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alerts.h"

namespace fuelcard::watch {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
// Longest figure shown in a notification, in characters.
constexpr std::size_t shown_figure_length = 64;

// Length of the UTF-8 sequence starting at text[i] and its code point, or 0
// when the bytes there are not well-formed UTF-8.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// `text` as shown to a person: at most `limit` characters (then "…"),
// control characters and malformed bytes as U+FFFD.
std::string shown(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (characters == limit) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    char32_t code = 0;
    const std::size_t length = utf8_sequence(text, i, code);
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (length == 0 || control) {
      out += replacement;
      i += length == 0 ? 1 : length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
    ++characters;
  }
  return out;
}

}  // namespace

std::vector<std::string> hook_arguments(const ChangeAlert& alert) {
  return {alert.item, alert.figure, alert.previous, alert.outcome};
}

std::vector<std::string> hook_environment(const ChangeAlert& alert) {
  return {"FUELCARD_ITEM=" + alert.item,
          "FUELCARD_PRODUCT=" + alert.product,
          "FUELCARD_INVENTORY=" + alert.inventory,
          "FUELCARD_FIGURE=" + alert.figure,
          "FUELCARD_PREVIOUS=" + alert.previous,
          "FUELCARD_OUTCOME=" + alert.outcome,
          "FUELCARD_TIME=" + alert.time};
}

NotificationText notification_text(const ChangeAlert& alert) {
  const std::string item = shown(alert.item, shown_figure_length);
  const std::string figure = shown(alert.figure, shown_figure_length);
  std::string what;
  if (alert.outcome == "stock" && alert.stock) {
    what = *alert.stock == 0 ? "out of stock" : "库存 " + std::to_string(*alert.stock);
  } else if (alert.outcome == "stock" || alert.outcome == "figure") {
    what = "figure \xE2\x80\x9C" + figure + "\xE2\x80\x9D";  // “…”
  } else if (alert.outcome == "no_figure") {
    what = "no stock figure in the answer";
  } else if (alert.outcome == "http_error") {
    what = "HTTP " + std::to_string(alert.status);
  } else if (alert.outcome == "no_answer") {
    what = "no answer";
  } else {
    what = shown(alert.outcome, shown_figure_length);
  }

  // "2026-12-22T15:40:01.123+08:00" reads as "2026-12-22 15:40:01".
  std::string body = shown(alert.time.substr(0, 19), 19);
  if (body.size() > 10 && body[10] == 'T') body[10] = ' ';
  if (!alert.previous.empty()) {
    if (!body.empty()) body += "  ";
    body += "was " + shown(alert.previous, shown_figure_length);
  }
  return {item + ": " + what, body};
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
