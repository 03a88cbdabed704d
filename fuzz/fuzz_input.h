// How a fuzz target reads its input: fields of text separated by 0x00 bytes
// (a Text never holds one), the last field a few raw parameter bytes, and a
// check that stops the process loudly when an expectation fails.
//
// A parameter can ask for a field to be repeated, so that a small corpus file
// stands for an input of a megabyte: that is how the time an operation takes
// on growing inputs is checked (libFuzzer's -timeout and the replay's time
// limit end a run that grows faster than its input).
//
// Threading: plain values; one input per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuelcard::fuzz {

// Largest text a repeat parameter may build. The corpus replay grows inputs
// to a megabyte, where a quadratic step cannot hide; while fuzzing, inputs
// stay small so that the runs per second stay high.
#ifdef FUZZ_WITH_LIBFUZZER
inline constexpr std::size_t max_repeated_size = std::size_t{16} << 10;
#else
inline constexpr std::size_t max_repeated_size = std::size_t{1} << 20;
#endif

class FuzzInput {
 public:
  // Splits the input into field_count - 1 text fields at the first 0x00
  // bytes, and the parameters after them (which may hold 0x00). Fields the
  // input runs out before are empty.
  FuzzInput(const std::uint8_t* data, std::size_t size, std::size_t field_count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (fields_.size() + 1 < field_count) {
      const std::size_t end = rest.find('\0');
      fields_.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) {
        rest = {};
        break;
      }
      rest.remove_prefix(end + 1);
    }
    fields_.resize(field_count - 1);
    params_ = rest;
  }

  const std::string& field(std::size_t index) const { return fields_[index]; }
  // Parameter byte index, 0 when the input has none there.
  std::uint8_t param(std::size_t index) const {
    return index < params_.size() ? static_cast<std::uint8_t>(params_[index]) : 0;
  }
  bool flag(std::size_t bit) const { return (param(0) >> bit) & 1U; }

  // How often a repeated field is repeated: the parameter byte 'A' means 2,
  // 'B' 4, ... 'T' 2^20; anything else means once. Seeds stay readable and a
  // random byte rarely asks for a large input.
  std::size_t repeat_count(std::size_t index) const {
    const std::uint8_t p = param(index);
    return p >= 'A' && p <= 'T' ? std::size_t{1} << (p - 'A' + 1) : 1;
  }

 private:
  std::vector<std::string> fields_;
  std::string_view params_;
};

// text repeated count times, kept under max_repeated_size.
inline std::string repeated(std::string_view text, std::size_t count) {
  if (text.empty()) return {};
  if (count > max_repeated_size / text.size()) count = max_repeated_size / text.size();
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(text);
  return out;
}

// Ends the process with a message when an expectation fails; libFuzzer and
// the replay both report the abort with the input that caused it.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

}  // namespace fuelcard::fuzz
