#pragma once
// A count of bytes held for peers against a limit: one per session, one a host shares among
// all its sessions, and shares of the host's for each remote address, so that one machine
// with many connections holds no more than its share. Safe from any thread: a stream may let
// go of its share wherever its last owner drops it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/burst_log.h"

namespace korvel::libp2p::yamux {

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  explicit Budget(uint64_t limit) : limit_(limit) {}
  Budget(uint64_t limit, std::string address, std::shared_ptr<Budget> parent)
      : limit_(limit), address_(std::move(address)), parent_(std::move(parent)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  ~Budget();

  // Takes n only if the total stays within the limit, here and in the budget this is a share
  // of.
  bool tryReserve(uint64_t n) { return tryReserveOrRefuser(n) == nullptr; }
  // The same; the budget that refused, or null when n was taken.
  const Budget* tryReserveOrRefuser(uint64_t n);
  // Takes n even past the limit: what we asked for ourselves is counted, never refused.
  void reserve(uint64_t n);
  void release(uint64_t n);

  // The share of this budget for one remote address, at most limit of it; every caller for
  // the same address gets the same share while one is held.
  std::shared_ptr<Budget> shareFor(const std::string& address, uint64_t limit);

  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }
  // The remote address of a share; empty for the others.
  const std::string& address() const { return address_; }
  bool isShare() const { return parent_ != nullptr; }

  // Once per burst: this budget refused a stream, or a connection under it hit a limit of
  // its own.
  void noteFull(std::string_view line) const { fullLog_.note(line); }
  void noteConnectionLimit(std::string_view line) const { connectionLog_.note(line); }

 private:
  bool takeHere(uint64_t n);

  const uint64_t limit_;
  const std::string address_;
  const std::shared_ptr<Budget> parent_;
  std::atomic<uint64_t> used_{0};
  std::mutex sharesMu_;
  std::map<std::string, std::weak_ptr<Budget>, std::less<>> shares_;  // guarded by sharesMu_
  mutable BurstLog fullLog_;
  mutable BurstLog connectionLog_;
};

}  // namespace korvel::libp2p::yamux
