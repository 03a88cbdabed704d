// The answer as the libcurl object keeps it, assembled from the header lines
// libcurl hands over one at a time: which lines form the final answer's header
// block, when a new answer (an interim 1xx, the next after a redirect) starts,
// and which status numbers count. Pure functions over plain values, so that
// arbitrary header lines can be fed in directly.
//
// Threading: plain values; a block belongs to one transfer on one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "text/text.h"

namespace fuelcard::curl_answer {

struct AnswerBlock {
  // CR LF lines after the status line, the closing empty line included.
  Text headers;
  // True before the first line and after a block's empty line: only there may
  // a status line begin a new answer.
  bool at_block_start = true;
  // The current block has ended; further lines (trailers) are not kept.
  bool block_done = false;
};

enum class LineKind {
  new_answer,  // a status line at a block start: the earlier block and body are dropped
  header,      // kept in the block (the closing empty line too)
  ignored,     // after the block's end
};

// Adds one line as libcurl delivers it (its line end included). A line that
// begins with "HTTP/" starts a new answer only at a block start; anywhere else
// it is an ordinary header line. "HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n",
// "HTTP/x: y\r\n", "\r\n" gives the block "Set-Cookie: a=1\r\nHTTP/x: y\r\n\r\n".
LineKind add_header_line(AnswerBlock& block, std::string_view line);

// The status an answer may report: code when it is 100..999, else 0.
// 3020 gives 0; 302 gives 302.
std::int32_t answer_status(long code);

}  // namespace fuelcard::curl_answer
