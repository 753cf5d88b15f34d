#pragma once
// Shard-size buffers (up to 64 MiB) reused from a bounded pool: the first touch of fresh
// memory costs more than hashing or sending a shard, so requests lease a buffer whose pages
// are already mapped. Buffers are backed by huge pages where the kernel allows it.
//
// Contents of a leased buffer are unspecified: callers write before they read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/bytes.h"

namespace korvel {

namespace detail {
struct ShardBufferPoolState;
}

class ShardBuffer {
 public:
  ShardBuffer() = default;
  // An unpooled buffer of `size` bytes; the memory is returned to the system when it ends.
  explicit ShardBuffer(size_t size);
  ShardBuffer(ShardBuffer&& other) noexcept;
  ShardBuffer& operator=(ShardBuffer&& other) noexcept;
  ShardBuffer(const ShardBuffer&) = delete;
  ShardBuffer& operator=(const ShardBuffer&) = delete;
  ~ShardBuffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_, size_}; }
  BytesView view() const { return {data_, size_}; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // Changes the size. Within the capacity nothing is moved or filled; past it the buffer is
  // mapped anew (outside the pool) and the old contents are copied.
  void resize(size_t size);

 private:
  friend class ShardBufferPool;
  ShardBuffer(std::shared_ptr<detail::ShardBufferPoolState> pool, uint8_t* data, size_t capacity,
              size_t size);
  void release();

  std::shared_ptr<detail::ShardBufferPoolState> pool_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class ShardBufferPool {
 public:
  // Keeps at most `maxIdleBytes` of returned buffers, each for at most `idleTime` after its
  // return (counted when the pool is next used or trimmed).
  explicit ShardBufferPool(size_t maxIdleBytes,
                           std::chrono::milliseconds idleTime = std::chrono::seconds(30));
  ShardBufferPool(const ShardBufferPool&) = delete;
  ShardBufferPool& operator=(const ShardBufferPool&) = delete;
  ~ShardBufferPool();

  // A buffer of `size` bytes: the smallest idle one that fits, or a new one. Leases outlive
  // the pool safely.
  ShardBuffer acquire(size_t size);
  // Returns idle buffers older than the idle time to the system.
  void trimIdle();
  size_t idleBytes() const;

 private:
  std::shared_ptr<detail::ShardBufferPoolState> state_;
};

}  // namespace korvel
