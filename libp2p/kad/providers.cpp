#include "libp2p/kad/providers.h"

#include <algorithm>

namespace korvel::libp2p::kad {

bool ProviderStore::add(BytesView key, const PeerInfo& provider, TimePoint now) {
  if (provider.id.empty()) return false;
  PeerInfo kept{provider.id, {}};
  for (const auto& a : provider.addrs) {
    if (kept.addrs.size() >= limits_.maxAddrsPerProvider) break;
    if (a.bytes().size() > limits_.maxAddrSize) continue;
    if (std::find(kept.addrs.begin(), kept.addrs.end(), a) == kept.addrs.end())
      kept.addrs.push_back(a);
  }
  const TimePoint expires = now + limits_.validity;
  std::lock_guard lock(mu_);
  Bytes k(key.begin(), key.end());
  auto it = byKey_.find(k);
  if (it == byKey_.end()) {
    if (byKey_.size() >= limits_.maxKeys || records_ >= limits_.maxRecords) return false;
    it = byKey_.emplace(std::move(k), std::vector<Entry>{}).first;
  }
  auto& list = it->second;
  for (auto& e : list) {
    if (e.provider.id == kept.id) {
      e.provider = std::move(kept);
      e.expires = expires;
      return true;
    }
  }
  if (list.size() >= limits_.maxPerKey || records_ >= limits_.maxRecords) {
    if (list.empty()) byKey_.erase(it);
    return false;
  }
  list.push_back({std::move(kept), expires});
  ++records_;
  return true;
}

std::vector<PeerInfo> ProviderStore::get(BytesView key, TimePoint now) const {
  std::lock_guard lock(mu_);
  std::vector<PeerInfo> out;
  auto it = byKey_.find(Bytes(key.begin(), key.end()));
  if (it == byKey_.end()) return out;
  for (const auto& e : it->second) {
    if (e.expires > now) out.push_back(e.provider);
  }
  return out;
}

size_t ProviderStore::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  size_t dropped = 0;
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    auto& list = it->second;
    const size_t before = list.size();
    std::erase_if(list, [now](const Entry& e) { return e.expires <= now; });
    dropped += before - list.size();
    it = list.empty() ? byKey_.erase(it) : std::next(it);
  }
  records_ -= dropped;
  return dropped;
}

size_t ProviderStore::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

size_t ProviderStore::keys() const {
  std::lock_guard lock(mu_);
  return byKey_.size();
}

}  // namespace korvel::libp2p::kad
