#include "util/connection_table.h"

namespace korvel {

bool ConnectionTable::admit(const std::string& address) {
  std::lock_guard lock(mu_);
  if (open_ >= total_) return false;
  auto it = byAddress_.find(address);
  if (it != byAddress_.end() && it->second >= perAddress_) return false;
  if (it == byAddress_.end()) it = byAddress_.emplace(address, 0).first;
  ++it->second;
  ++open_;
  return true;
}

void ConnectionTable::release(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  if (--it->second == 0) byAddress_.erase(it);
  --open_;
}

size_t ConnectionTable::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace korvel
