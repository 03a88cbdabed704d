// Fuzz target: the libcurl object's header-block assembly, fed header lines
// directly, checked against the block's promises after every line.
//
// Input: the lines as libcurl hands them over, each ended by its LF (a last
// line without one is fed as it is). The first eight bytes also go to
// answer_status as a number.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "answer_block.h"
#include "fuzz_input.h"

namespace fuelcard::fuzz {
namespace {

bool has_only_crlf_line_ends(std::string_view block) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) return false;
  }
  return true;
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace
}  // namespace fuelcard::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuelcard;
  using namespace fuelcard::curl_answer;
  using namespace fuelcard::fuzz;
  std::int64_t code = 0;
  std::memcpy(&code, data, std::min(size, sizeof code));
  const std::int32_t status = answer_status(static_cast<long>(code));
  FUZZ_CHECK(status == ((code >= 100 && code <= 999) ? code : 0));

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  AnswerBlock block;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
    rest.remove_prefix(line.size());

    const AnswerBlock before = block;
    const LineKind kind = add_header_line(block, line);
    if (line.starts_with("HTTP/"))
      FUZZ_CHECK((kind == LineKind::new_answer) == before.at_block_start);
    switch (kind) {
      case LineKind::new_answer:
        FUZZ_CHECK(before.at_block_start && line.starts_with("HTTP/"));
        FUZZ_CHECK(block.headers.empty() && !block.block_done && !block.at_block_start);
        break;
      case LineKind::header:
        FUZZ_CHECK(!before.block_done);
        FUZZ_CHECK(block.headers == before.headers + std::string(without_line_end(line)) + "\r\n");
        FUZZ_CHECK(block.block_done == without_line_end(line).empty());
        break;
      case LineKind::ignored:
        FUZZ_CHECK(before.block_done && block.headers == before.headers);
        break;
    }
    // CR LF lines throughout, closed by the empty line exactly when done.
    FUZZ_CHECK(has_only_crlf_line_ends(block.headers));
    FUZZ_CHECK(block.headers.empty() || block.headers.ends_with("\r\n"));
    FUZZ_CHECK(block.block_done ==
               (block.headers == "\r\n" || block.headers.ends_with("\r\n\r\n")));
    FUZZ_CHECK(!block.block_done || block.at_block_start);
  }
  return 0;
}
