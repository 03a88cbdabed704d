// Header block assembly for the libcurl object.
#include "answer_block.h"

namespace fuelcard::curl_answer {

LineKind add_header_line(AnswerBlock& block, std::string_view line) {
  if (block.at_block_start && line.starts_with("HTTP/")) {
    block.headers.clear();
    block.at_block_start = false;
    block.block_done = false;
    return LineKind::new_answer;
  }
  if (block.block_done) return LineKind::ignored;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  block.headers.append(line);
  block.headers.append("\r\n");
  block.at_block_start = false;
  if (line.empty()) {
    block.block_done = true;
    block.at_block_start = true;
  }
  return LineKind::header;
}

std::int32_t answer_status(long code) {
  return code >= 100 && code <= 999 ? static_cast<std::int32_t>(code) : 0;
}

}  // namespace fuelcard::curl_answer
