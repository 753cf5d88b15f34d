#pragma once
// Receive windows that the QUIC connections of one host have granted their peers, counted
// against one limit, so peers that send what no reader takes hold a bounded amount of our
// memory whatever the number of connections. Safe from any thread: each connection changes it
// on its own endpoint's strand.

#include <atomic>
#include <cstdint>

#include "util/burst_log.h"

namespace korvel::libp2p::quic {

class ReceiveBudget {
 public:
  explicit ReceiveBudget(uint64_t limit) : limit_(limit) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // Takes n only if the total stays within the limit.
  bool tryReserve(uint64_t n) {
    uint64_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || cur > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  // Takes n even past the limit: the small floor every connection gets is counted, not refused.
  void reserve(uint64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void release(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

  // Logs the budget running full, once per burst.
  void noteFull() { fullLog_.note("quic: receive budget is used up; peers' windows stay small"); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  BurstLog fullLog_;
};

}  // namespace korvel::libp2p::quic
