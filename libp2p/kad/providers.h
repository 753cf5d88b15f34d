#pragma once
// Provider records kept for other peers, in memory, each with its lifetime. Every table is
// capped so a hostile peer (or a swarm of fresh ids from one machine) can make us hold only so
// much, and a full store makes room by dropping the oldest record of its heaviest holder, so
// the records of everyone else still fit. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libp2p/crypto/peer_info.h"
#include "libp2p/io/task.h"
#include "util/burst_log.h"
#include "util/bytes.h"

namespace korvel::libp2p::kad {

struct ProviderLimits {
  std::chrono::seconds validity{48 * 3600};
  size_t maxKeys = 32 * 1024;
  size_t maxPerKey = 64;
  size_t maxRecords = 64 * 1024;
  size_t maxAddrsPerProvider = 16;
  size_t maxAddrSize = 512;
  // What the records hold in all (keys, addresses and bookkeeping): with 16 addresses of 512
  // bytes a record may be 8 KiB, and the record count alone would let 512 MiB in.
  size_t maxBytes = 32 * 1024 * 1024;
  // A peer announces a handful of keys (a miner one); an address (limitAddress: an IP, or a
  // relay) is given room for many such peers behind one NAT, at most some 4 MiB, and no more.
  size_t maxPerPeer = 64;
  size_t maxPerAddress = 256;
};

class ProviderStore {
 public:
  explicit ProviderStore(ProviderLimits limits = {}) : limits_(limits) {}

  // Adds the provider for key, or renews it (its addresses replaced). from is the address the
  // record came from (empty: our own, never counted per address nor dropped to make room).
  // False when a cap refuses a new record.
  bool add(BytesView key, const PeerInfo& provider, TimePoint now, const std::string& from = {});
  // The providers of key still valid at now, oldest first.
  std::vector<PeerInfo> get(BytesView key, TimePoint now) const;
  // Drops the records expired at now; how many went.
  size_t sweep(TimePoint now);
  size_t records() const;
  size_t keys() const;
  size_t bytes() const;
  // Records that came from the address.
  size_t recordsFrom(const std::string& from) const;

 private:
  struct Entry {
    PeerInfo provider;
    TimePoint expires;
    std::string from;
    uint64_t stamp = 0;  // of the last add or renewal: lower is older
    size_t bytes = 0;
  };
  // An address's records, oldest first, by stamp.
  struct Holder {
    size_t bytes = 0;
    std::map<uint64_t, Bytes> byStamp;  // stamp -> key
  };

  using KeyMap = std::map<Bytes, std::vector<Entry>, std::less<>>;

  bool roomFor(bool newKey, size_t bytes) const;
  // Drops the oldest record of the address holding most (ours never); the address, or empty
  // when there was none to drop.
  std::string evictHeaviest();
  // The same within one full key: the address holding most of that key's records.
  std::string evictWithin(KeyMap::iterator it);
  void link(const Bytes& key, const Entry& e);
  // Removes list entry index of the key at it (and the key when it was the last).
  void eraseEntry(KeyMap::iterator it, size_t index);

  ProviderLimits limits_;
  BurstLog peerLog_;
  BurstLog addressLog_;
  BurstLog fullLog_;
  mutable std::mutex mu_;
  KeyMap byKey_;
  std::map<std::string, Holder, std::less<>> holders_;
  std::map<PeerId, size_t> perPeer_;
  size_t records_ = 0;
  size_t bytes_ = 0;
  uint64_t nextStamp_ = 0;
};

}  // namespace korvel::libp2p::kad
