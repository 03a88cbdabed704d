// Why a libcurl transfer gave no answer, told from what the transfer left
// behind: its result code, the proxy's tunnel status, the SOCKS error, the
// object's own stall clock and the header bytes seen. Pure, so that every
// combination can be fed in directly.
//
// Threading: plain values; any thread.
#pragma once

#include <cstddef>

#include "web/request_object.h"

namespace fuelcard::curl_answer {

// A header block this large, cut off by a receive error, is one libcurl
// refused for its size (it takes 300 KiB in all, 100 KiB a line).
inline constexpr std::size_t large_header_bytes = 256 << 10;

struct TransferEnd {
  int result = 0;                  // the CURLcode of curl_easy_perform
  bool stalled = false;            // the object's stall clock ended it
  bool named_proxy = false;        // the object was told a proxy server
  long tunnel_status = 0;          // CURLINFO_HTTP_CONNECTCODE: the proxy's answer to CONNECT
  long socks_error = 0;            // CURLINFO_PROXY_ERROR
  long answer_status = 0;          // the current answer's status; 0 before its status line
  std::size_t header_bytes = 0;    // the current answer's header bytes handed over so far
  bool header_block_done = false;  // its closing empty line came
};

// The reason, for a transfer that ended without an answer to hand on.
// A result code of 0 (the transfer ended well but what came is no whole
// answer) reads as reset.
FailureReason failure_reason(const TransferEnd& end);

}  // namespace fuelcard::curl_answer
