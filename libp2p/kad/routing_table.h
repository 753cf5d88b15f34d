#pragma once
// The Kademlia routing table: one bucket of at most k peers per length of the prefix a peer's
// point shares with ours. A full bucket keeps the peers it has (long-lived peers are the ones
// worth keeping, and a flood of fresh ids cannot push them out); a peer leaves when it stops
// answering. Safe from any thread.

#include <array>
#include <mutex>
#include <vector>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/kad/key.h"

namespace korvel::libp2p::kad {

class RoutingTable {
 public:
  explicit RoutingTable(PeerId self, size_t bucketSize = 20);

  // True when the peer is in the table afterwards; false for ourselves, the empty id and a
  // full bucket.
  bool add(const PeerId& peer);
  bool remove(const PeerId& peer);
  bool contains(const PeerId& peer) const;
  size_t size() const;
  std::vector<PeerId> peers() const;
  // Up to count peers, nearest to target first.
  std::vector<PeerId> closest(const KeySpacePoint& target, size_t count) const;
  // The bucket a peer belongs in: the length of the prefix it shares with us.
  int bucketOf(const PeerId& peer) const;

 private:
  struct Entry {
    PeerId id;
    KeySpacePoint point;
  };
  PeerId self_;
  KeySpacePoint selfPoint_;
  size_t bucketSize_;
  mutable std::mutex mu_;
  std::array<std::vector<Entry>, 256> buckets_;
  size_t size_ = 0;
};

}  // namespace korvel::libp2p::kad
