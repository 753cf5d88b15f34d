/*
 * Hands out anonymous memory mappings as move-only buffers and parks returned ones in an idle list
 * for the next lease. A lease shares ownership of the pool state, so when it ends its mapping goes
 * to giveBack, which parks or unmaps it; a buffer without a pool is unmapped directly. One mutex
 * guards the idle list and its byte count, while mapping and unmapping happen after the lock is
 * dropped. No background thread runs: expired buffers are noticed when a lease is taken, given
 * back or the pool is trimmed.
 */
#include "util/shard_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace korvel {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

// A multiple of `to` stays as it is: 5000 by 4096 gives 8192, 4096 gives 4096. n + to - 1 must fit
// in size_t.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Capacities are whole huge pages for shard-size buffers, whole pages for small ones.
size_t capacityFor(size_t size) {
  if (size == 0) return 0;
  // 5 MiB becomes 6 MiB and 100 bytes become 4096. A size just under 2 MiB rounds up to exactly 2
  // MiB, which mapBuffer then aligns like a huge page.
  return size >= kHugePage ? roundUp(size, kHugePage) : roundUp(size, kPage);
}

uint8_t* mapBuffer(size_t capacity) {
  if (capacity == 0) return nullptr;
  if (capacity < kHugePage) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  // Over-map by one huge page and trim, so the buffer starts on a huge-page boundary.
  const size_t span = capacity + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* raw = static_cast<uint8_t*>(p);
  // mmap promises page alignment only. With raw at 5 MiB and a capacity of 4 MiB, the span ends at
  // 11 MiB; the buffer becomes 6 to 10 MiB, and 1 MiB is cut off at either end.
  auto* aligned = reinterpret_cast<uint8_t*>(roundUp(reinterpret_cast<uintptr_t>(raw), kHugePage));
  if (aligned > raw) munmap(raw, static_cast<size_t>(aligned - raw));
  const size_t tail = static_cast<size_t>(raw + span - (aligned + capacity));
  if (tail > 0) munmap(aligned + capacity, tail);
  // Advice only: without transparent huge pages the buffer still works, page by page.
  (void)madvise(aligned, capacity, MADV_HUGEPAGE);
  return aligned;
}

void unmapBuffer(uint8_t* data, size_t capacity) {
  if (data != nullptr) munmap(data, capacity);
}

}  // namespace

namespace detail {

// Owned jointly by the pool and its leases, so it outlives the pool while a lease is still out.
struct ShardBufferPoolState {
  struct Idle {
    uint8_t* data;
    size_t capacity;
    std::chrono::steady_clock::time_point since;
  };

  ShardBufferPoolState(size_t maxIdle, std::chrono::milliseconds idleTime)
      : maxIdleBytes(maxIdle), idleTime(idleTime) {}
  ~ShardBufferPoolState() {
    for (const Idle& b : idle) unmapBuffer(b.data, b.capacity);
  }

  // Unmaps outside the lock; returns what was taken out.
  std::vector<Idle> takeExpiredLocked(std::chrono::steady_clock::time_point now) {
    std::vector<Idle> expired;
    std::erase_if(idle, [&](const Idle& b) {
      // An age equal to idleTime already counts as expired, so with an idle time of 0 a parked
      // buffer goes at the next check.
      if (now - b.since < idleTime) return false;
      idleBytes -= b.capacity;
      expired.push_back(b);
      return true;
    });
    return expired;
  }

  void giveBack(uint8_t* data, size_t capacity) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Idle> drop;
    {
      std::lock_guard lock(mu);
      drop = takeExpiredLocked(now);
      // A buffer larger than the whole bound is not parked, so it does not push out the others in
      // vain.
      if (capacity <= maxIdleBytes) {
        // Past the bound, the oldest idle buffers go first.
        while (idleBytes + capacity > maxIdleBytes && !idle.empty()) {
          idleBytes -= idle.front().capacity;
          drop.push_back(idle.front());
          idle.erase(idle.begin());
        }
        idle.push_back({data, capacity, now});
        idleBytes += capacity;
        // Null marks the mapping as parked and turns the last unmapBuffer call into a no-op;
        // otherwise that call frees it.
        data = nullptr;
      }
    }
    for (const Idle& b : drop) unmapBuffer(b.data, b.capacity);
    unmapBuffer(data, capacity);
  }

  const size_t maxIdleBytes;
  const std::chrono::milliseconds idleTime;
  mutable std::mutex mu;
  std::vector<Idle> idle;  // oldest first
  // Sum of the capacities in idle; change both together under mu.
  size_t idleBytes = 0;
};

}  // namespace detail

// Members are initialised in declaration order, data_ before capacity_, so the capacity is
// computed again instead of being read from the member.
ShardBuffer::ShardBuffer(size_t size)
    : data_(mapBuffer(capacityFor(size))), size_(size), capacity_(capacityFor(size)) {}

ShardBuffer::ShardBuffer(std::shared_ptr<detail::ShardBufferPoolState> pool, uint8_t* data,
                         size_t capacity, size_t size)
    : pool_(std::move(pool)), data_(data), size_(size), capacity_(capacity) {}

ShardBuffer::ShardBuffer(ShardBuffer&& other) noexcept
    : pool_(std::move(other.pool_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ShardBuffer& ShardBuffer::operator=(ShardBuffer&& other) noexcept {
  // Without this check, a self-move would release the very buffer it is meant to keep.
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ShardBuffer::~ShardBuffer() { release(); }

void ShardBuffer::release() {
  if (data_ != nullptr) {
    if (pool_) {
      pool_->giveBack(data_, capacity_);
    } else {
      unmapBuffer(data_, capacity_);
    }
  }
  // This may drop the last reference to the state, whose destructor then unmaps the buffer just
  // parked.
  pool_.reset();
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void ShardBuffer::resize(size_t size) {
  if (size <= capacity_) {
    size_ = size;
    return;
  }
  // Mapping comes first, so a bad_alloc leaves this buffer unchanged. The move then releases the
  // old mapping, to its pool if it had one, and leaves this buffer unpooled.
  ShardBuffer bigger(size);
  if (size_ > 0) std::memcpy(bigger.data_, data_, size_);
  *this = std::move(bigger);
}

ShardBufferPool::ShardBufferPool(size_t maxIdleBytes, std::chrono::milliseconds idleTime)
    : state_(std::make_shared<detail::ShardBufferPoolState>(maxIdleBytes, idleTime)) {}

ShardBufferPool::~ShardBufferPool() = default;

ShardBuffer ShardBufferPool::acquire(size_t size) {
  const size_t want = capacityFor(size);
  uint8_t* data = nullptr;
  size_t capacity = 0;
  std::vector<detail::ShardBufferPoolState::Idle> drop;
  {
    std::lock_guard lock(state_->mu);
    drop = state_->takeExpiredLocked(std::chrono::steady_clock::now());
    auto& idle = state_->idle;
    auto best = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      // The strict comparison keeps the oldest of equal capacities. A request for 0 bytes wants 0
      // and so takes the smallest idle buffer, if there is one.
      if (it->capacity >= want && (best == idle.end() || it->capacity < best->capacity)) best = it;
    }
    if (best != idle.end()) {
      data = best->data;
      capacity = best->capacity;
      state_->idleBytes -= capacity;
      // Taking the entry out under the lock keeps two leases from sharing one mapping.
      idle.erase(best);
    }
  }
  for (const auto& b : drop) unmapBuffer(b.data, b.capacity);
  if (data == nullptr) {
    capacity = want;
    data = mapBuffer(capacity);
  }
  return ShardBuffer(state_, data, capacity, size);
}

void ShardBufferPool::trimIdle() {
  std::vector<detail::ShardBufferPoolState::Idle> drop;
  {
    std::lock_guard lock(state_->mu);
    drop = state_->takeExpiredLocked(std::chrono::steady_clock::now());
  }
  for (const auto& b : drop) unmapBuffer(b.data, b.capacity);
}

size_t ShardBufferPool::idleBytes() const {
  std::lock_guard lock(state_->mu);
  return state_->idleBytes;
}

}  // namespace korvel
