#pragma once
// Received data frames, and a small free list of their buffers: a bulk transfer then reuses the
// same pages frame after frame instead of taking fresh ones from the allocator (which hands
// freed 64 KiB blocks back to the kernel and faults them in again).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel::libp2p::yamux {

// Received data, not zero-filled before the socket fills it.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  bool pooled = false;  // data has ChunkPool::kChunkSize bytes
};

class ChunkPool {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kMaxFree = 16;

  Chunk take(size_t n) {
    if (n > kChunkSize) return Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[n]), n, false};
    used_ = true;
    if (free_.empty()) {
      return Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[kChunkSize]), n, true};
    }
    Chunk c{std::move(free_.back()), n, true};
    free_.pop_back();
    return c;
  }
  void give(Chunk c) {
    if (c.pooled && free_.size() < kMaxFree) free_.push_back(std::move(c.data));
  }
  // Lets go of the free buffers unless a frame used the pool since the last call.
  void trimIfIdle() {
    if (!used_) free_.clear();
    used_ = false;
  }
  void clear() { free_.clear(); }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  bool used_ = false;
};

}  // namespace korvel::libp2p::yamux
