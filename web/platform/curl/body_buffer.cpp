// The libcurl object's body buffer: one vector, or a vector and mapped pieces.
#include "body_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace fuelcard::curl_answer {

BodyBuffer::~BodyBuffer() { unmap_pieces(); }

void BodyBuffer::unmap_pieces() {
  for (const Piece& piece : pieces_) ::munmap(piece.data, piece_size);
  pieces_.clear();
}

void BodyBuffer::clear() {
  unmap_pieces();
  head_.clear();
  size_ = 0;
  announced_ = 0;
}

// Makes room in head_ for more bytes of an announced body, or of an
// unannounced one up to spill_size.
void BodyBuffer::reserve_for(std::size_t more) {
  const std::size_t needed = head_.size() + more;
  if (needed <= head_.capacity()) return;
  std::size_t room = std::max(needed, head_.capacity() * 2);
  if (announced_ >= needed) {
    const auto announced = static_cast<std::size_t>(announced_);
    room = !head_.empty() || announced <= announced_cap
               ? announced
               : std::max(needed, std::min(announced_cap, announced / 2));
  }
  head_.reserve(room);
}

void BodyBuffer::append(const char* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  size_ += size;
  if (pieces_.empty() && (announced_ > 0 || head_.size() + size <= spill_size)) {
    reserve_for(size);
    head_.insert(head_.end(), bytes, bytes + size);
    return;
  }
  while (size > 0) {
    if (pieces_.empty() || pieces_.back().used == piece_size) {
      pieces_.reserve(pieces_.size() + 1);
      void* block =
          ::mmap(nullptr, piece_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      pieces_.push_back({static_cast<std::uint8_t*>(block), 0});
    }
    Piece& piece = pieces_.back();
    const std::size_t n = std::min(size, piece_size - piece.used);
    std::memcpy(piece.data + piece.used, bytes, n);
    piece.used += n;
    bytes += n;
    size -= n;
  }
}

Bytes BodyBuffer::take() {
  if (pieces_.empty()) {
    size_ = 0;
    return std::exchange(head_, Bytes());
  }
  Bytes body;
  body.reserve(size_);
  body.insert(body.end(), head_.begin(), head_.end());
  Bytes().swap(head_);
  for (const Piece& piece : pieces_) {
    body.insert(body.end(), piece.data, piece.data + piece.used);
    ::munmap(piece.data, piece_size);
  }
  pieces_.clear();
  size_ = 0;
  return body;
}

}  // namespace fuelcard::curl_answer
