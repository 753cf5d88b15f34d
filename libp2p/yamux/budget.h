#pragma once
// A count of bytes held for peers against a limit: one per session, and one a host shares
// among all its sessions. Safe from any thread: a stream may let go of its share wherever its
// last owner drops it.

#include <atomic>
#include <cstdint>

namespace korvel::libp2p::yamux {

class Budget {
 public:
  explicit Budget(uint64_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes n only if the total stays within the limit.
  bool tryReserve(uint64_t n) {
    uint64_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || cur > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  // Takes n even past the limit: what we asked for ourselves is counted, never refused.
  void reserve(uint64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void release(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace korvel::libp2p::yamux
