// The body of one answer as the libcurl object collects it, kept so that its
// peak memory stays near one copy of the body, whatever its size and whether
// or not the shop announced a length.
//
// A body with a Content-Length grows one vector: reserved for the announced
// length halved until it fits a cap, then doubled as the bytes fill it, the
// last step landing on the length; so no growth copies more than half the
// body, and a shop's claim alone never reserves more than the cap or twice
// what it has sent. A body without a length fills the vector up to a small
// size and then pieces of mapped pages; take() joins them into one vector,
// unmapping each piece as soon as it is copied.
//
// Threading: one transfer on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/text.h"

namespace fuelcard::curl_answer {

class BodyBuffer {
 public:
  // Room reserved on the shop's word alone, before any byte has come.
  static constexpr std::size_t announced_cap = 16 << 20;
  // Bytes of an unannounced body kept in the vector before pieces are used.
  static constexpr std::size_t spill_size = 1 << 20;
  static constexpr std::size_t piece_size = 4 << 20;

  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer();

  // Drops every byte; the next answer's length is announced afresh.
  void clear();
  // The length the answer announced; 0 when it announced none.
  void announce(std::uint64_t length) { announced_ = length; }
  // Throws std::bad_alloc when memory runs out.
  void append(const char* data, std::size_t size);
  std::size_t size() const { return size_; }
  // The whole body in one vector; the buffer is empty afterwards.
  Bytes take();

 private:
  struct Piece {
    std::uint8_t* data;
    std::size_t used;
  };
  void reserve_for(std::size_t more);
  void unmap_pieces();

  Bytes head_;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  std::uint64_t announced_ = 0;
};

}  // namespace fuelcard::curl_answer
