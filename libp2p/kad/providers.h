#pragma once
// Provider records kept for other peers, in memory, each with its lifetime. Every table is
// capped so a hostile peer (or a swarm of fresh ids) can make us hold only so much. Safe from
// any thread.

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "libp2p/crypto/peer_info.h"
#include "libp2p/io/task.h"
#include "util/bytes.h"

namespace korvel::libp2p::kad {

struct ProviderLimits {
  std::chrono::seconds validity{48 * 3600};
  size_t maxKeys = 32 * 1024;
  size_t maxPerKey = 64;
  size_t maxRecords = 64 * 1024;
  size_t maxAddrsPerProvider = 16;
  size_t maxAddrSize = 512;
};

class ProviderStore {
 public:
  explicit ProviderStore(ProviderLimits limits = {}) : limits_(limits) {}

  // Adds the provider for key, or renews it (its addresses replaced). False when a cap
  // refuses a new record.
  bool add(BytesView key, const PeerInfo& provider, TimePoint now);
  // The providers of key still valid at now, oldest first.
  std::vector<PeerInfo> get(BytesView key, TimePoint now) const;
  // Drops the records expired at now; how many went.
  size_t sweep(TimePoint now);
  size_t records() const;
  size_t keys() const;

 private:
  struct Entry {
    PeerInfo provider;
    TimePoint expires;
  };
  ProviderLimits limits_;
  mutable std::mutex mu_;
  std::map<Bytes, std::vector<Entry>, std::less<>> byKey_;
  size_t records_ = 0;
};

}  // namespace korvel::libp2p::kad
