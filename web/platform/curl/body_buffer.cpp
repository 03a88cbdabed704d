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
// unannounced one up to spill_size. An announced length is trusted only as
// far as the bytes that came show it: the room starts at the length halved
// until it fits announced_cap and then doubles, so that its last step lands
// on the length itself. Each step copies what has come into room twice its
// size, never more than the length.
void BodyBuffer::reserve_for(std::size_t more) {
  const std::size_t needed = head_.size() + more;
  if (needed <= head_.capacity()) return;
  std::size_t room = std::max(needed, head_.capacity() * 2);
  if (announced_ >= needed) {
    const auto announced = static_cast<std::size_t>(announced_);
    if (head_.capacity() == 0) {
      room = announced;
      while (room > announced_cap) room = room / 2 + room % 2;
    } else {
      room = std::min(announced, head_.capacity() * 2);
    }
    room = std::max(room, needed);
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
