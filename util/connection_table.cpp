/*
 * Keeps a count per address and a grand total under one mutex. admit tests both caps and counts
 * within a single lock, so two threads cannot both take the last place. Each successful admit
 * needs one release with the same address.
 */
#include "util/connection_table.h"

namespace korvel {

bool ConnectionTable::fullLocked(const std::string& address) const {
  if (open_ >= total_) return true;
  auto it = byAddress_.find(address);
  return it != byAddress_.end() && it->second >= perAddress_;
}

bool ConnectionTable::full(const std::string& address) const {
  std::lock_guard lock(mu_);
  return fullLocked(address);
}

bool ConnectionTable::admit(const std::string& address) {
  std::lock_guard lock(mu_);
  if (fullLocked(address)) return false;
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) it = byAddress_.emplace(address, 0).first;
  ++it->second;
  ++open_;
  return true;
}

void ConnectionTable::release(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  // An address with no entry is ignored, which keeps open_ equal to the sum of the per-address
  // counts.
  if (it == byAddress_.end()) return;
  if (--it->second == 0) byAddress_.erase(it);
  --open_;
}

size_t ConnectionTable::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace korvel
