#include "cli/shown.h"

#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

// The escape of a code point: \x1b for (0x1B, 'x', 2), \u202e for (0x202E, 'u', 4).
std::string escape(char32_t code, char letter, int digits) {
  constexpr std::string_view hex = "0123456789abcdef";
  std::string text = {'\\', letter};
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += hex[(code >> shift) & 0xF];
  return text;
}

std::string shown_with(std::string_view text, bool escape_quotes) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Step step = utf8::decode(text, pos);
    if (!step.valid) {
      out += escape(static_cast<unsigned char>(text[pos]), 'x', 2);
    } else if (step.code == '\r') {
      out += "\\r";
    } else if (step.code == '\n') {
      out += "\\n";
    } else if (step.code == '\t') {
      out += "\\t";
    } else if (step.code == '"' && escape_quotes) {
      out += "\\\"";
    } else if (utf8::is_unsafe(step.code)) {
      out += step.code < 0x80 ? escape(step.code, 'x', 2) : escape(step.code, 'u', 4);
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace

std::string shown(std::string_view text) { return shown_with(text, false); }

std::string shown_in_quotes(std::string_view text) {
  // Appends: gcc 12 warns falsely (-Wrestrict) about a literal + a temporary.
  std::string out = "\"";
  out += shown_with(text, true);
  out += '"';
  return out;
}

}  // namespace fuelcard::watch
