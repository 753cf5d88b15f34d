/*
 * Sorts peers into 256 buckets by how many leading bits their point shares with ours, and finds
 * the ones nearest to a target. Points are computed before the lock is taken, and each entry
 * stores its own so that lookups need not derive it again. The buckets and size_ change together
 * under mu_, while our own id and point are set at construction and read without it.
 */
#include "libp2p/kad/routing_table.h"

#include <algorithm>

namespace korvel::libp2p::kad {

// selfPoint_ is computed from self_, not from the moved-out argument. This relies on self_ being
// declared first in the class.
RoutingTable::RoutingTable(PeerId self, size_t bucketSize)
    : self_(std::move(self)), selfPoint_(keyPoint(self_)), bucketSize_(bucketSize) {}

int RoutingTable::bucketOf(const PeerId& peer) const {
  // Equal points share 256 bits, one more than the last index, so the result is held to 255.
  return std::min(commonPrefixLength(selfPoint_, keyPoint(peer)), 255);
}

bool RoutingTable::add(const PeerId& peer) {
  if (peer.empty() || peer == self_) return false;
  const KeySpacePoint point = keyPoint(peer);
  // The same rule as bucketOf, written out because the point is also needed for the new entry.
  const int index = std::min(commonPrefixLength(selfPoint_, point), 255);
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[index];
  // This comes before the size check, so a peer already in a full bucket still gets true.
  for (const auto& e : bucket) {
    if (e.id == peer) return true;
  }
  if (bucket.size() >= bucketSize_) return false;
  bucket.push_back({peer, point});
  ++size_;
  return true;
}

bool RoutingTable::remove(const PeerId& peer) {
  if (peer.empty()) return false;
  const int index = bucketOf(peer);
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[index];
  auto it =
      std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  --size_;
  return true;
}

bool RoutingTable::contains(const PeerId& peer) const {
  if (peer.empty()) return false;
  const int index = bucketOf(peer);
  std::lock_guard lock(mu_);
  const auto& bucket = buckets_[index];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
}

size_t RoutingTable::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::vector<PeerId> RoutingTable::peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  out.reserve(size_);
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) out.push_back(e.id);
  }
  return out;
}

std::vector<PeerId> RoutingTable::closest(const KeySpacePoint& target, size_t count) const {
  // The entries are copied under the lock and sorted after it is released, so a large table does
  // not block other threads while it sorts.
  std::vector<Entry> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(size_);
    for (const auto& bucket : buckets_) all.insert(all.end(), bucket.begin(), bucket.end());
  }
  // partial_sort needs its middle within the range: a count of 1000 on 60 entries becomes 60. Only
  // the first n are put in order.
  const size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const Entry& a, const Entry& b) {
                      return compareDistance(target, a.point, b.point) < 0;
                    });
  std::vector<PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(all[i].id);
  return out;
}

}  // namespace korvel::libp2p::kad
