/*
 * Counts receive credit against a limit, with budgets linked to a parent so that a reservation
 * must fit at each level. Counters are lock-free; only the table of per-address shares takes a
 * lock.
 */
#include "libp2p/yamux/budget.h"

namespace korvel::libp2p::yamux {

Budget::~Budget() = default;

bool Budget::takeHere(uint64_t n) {
  uint64_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that cur + n cannot overflow. With a limit of 100 and 70 used,
    // 40 is refused because 70 > 60.
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

const Budget* Budget::tryReserveOrRefuser(uint64_t n) {
  if (!takeHere(n)) return this;
  if (parent_) {
    if (const Budget* refuser = parent_->tryReserveOrRefuser(n)) {
      // A parent refused, so this level's part is handed back; a failed call leaves no credit
      // taken.
      used_.fetch_sub(n, std::memory_order_relaxed);
      return refuser;
    }
  }
  return nullptr;
}

// Takes credit without checking limits, so used_ may pass limit_; takeHere then refuses until
// enough is released.
void Budget::reserve(uint64_t n) {
  used_.fetch_add(n, std::memory_order_relaxed);
  if (parent_) parent_->reserve(n);
}

void Budget::release(uint64_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
  if (parent_) parent_->release(n);
}

std::shared_ptr<Budget> Budget::shareFor(const std::string& address, uint64_t limit) {
  std::lock_guard lock(sharesMu_);
  // The table holds weak references. A share still in use is returned with its first limit,
  // whatever limit is passed now.
  if (auto it = shares_.find(address); it != shares_.end()) {
    if (auto held = it->second.lock()) return held;
  }
  // Shares nobody holds any more go as new ones are made.
  std::erase_if(shares_, [](const auto& s) { return s.second.expired(); });
  auto share = std::make_shared<Budget>(limit, address, shared_from_this());
  shares_[address] = share;
  return share;
}

}  // namespace korvel::libp2p::yamux
