#pragma once
// Stream bytes held in blocks. Large appends go into fixed-size blocks that return to a pool
// once read or acknowledged, so a long transfer writes into the same few warm blocks instead of
// fresh pages, whose first touch costs more than the copy into them. Small appends get blocks
// that start at their size and double, so a queue of a few bytes holds a few bytes. A queue
// lives on one endpoint's strand; the pool is shared by its streams, which may be destroyed
// elsewhere.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace korvel::libp2p::quic {

using Block = std::unique_ptr<uint8_t[]>;

class BlockPool {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;
  // Spare blocks kept for reuse: enough for the transfers under way, little when all is idle.
  static constexpr size_t kMaxSpare = 32;

  Block take();
  void give(Block b);
  size_t spare() const {
    std::lock_guard lock(mu_);
    return spare_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Block> spare_;
};

// A FIFO of bytes. A block keeps its address while it is queued, so vectors over queued bytes
// stay valid until those bytes are dropped.
class BlockQueue {
 public:
  explicit BlockQueue(BlockPool& pool) : pool_(pool) {}
  ~BlockQueue() { clear(); }
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of the blocks held.
  size_t allocated() const;

  void append(std::span<const uint8_t> data);
  // Copies up to out.size() bytes from the front into out and drops them.
  size_t read(std::span<uint8_t> out);
  // Drops the first n bytes (at most size()).
  void drop(size_t n);
  // Up to max vectors over the bytes from position from on; returns how many were filled.
  size_t vecs(size_t from, ngtcp2_vec* out, size_t max) const;
  void clear();

 private:
  struct Segment {
    Block data;
    size_t capacity;
    size_t used;
  };
  void release(Segment& s);

  BlockPool& pool_;
  std::deque<Segment> segments_;
  size_t head_ = 0;  // bytes of segments_.front() already dropped
  size_t size_ = 0;
};

}  // namespace korvel::libp2p::quic
