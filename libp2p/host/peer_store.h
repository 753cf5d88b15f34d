#pragma once
// What the host knows of other peers: addresses, public keys and what identify told. A peer
// not connected for a while is forgotten, and the store holds a bounded number of peers, so
// addresses handed to us by others cannot grow it without end. Safe from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/io/task.h"
#include "libp2p/multiformats/multiaddr.h"

namespace korvel::libp2p {

struct PeerStoreLimits {
  // A peer without a connection for this long is dropped (its addresses, key, protocols).
  Clock::duration ttl = std::chrono::minutes(15);
  // Peers held at most; past it the ones disconnected longest go first.
  size_t maxPeers = 4096;
  // Addresses kept per peer; later ones are not taken.
  size_t maxAddrsPerPeer = 64;
};

class PeerStore {
 public:
  using Now = std::function<TimePoint()>;
  explicit PeerStore(PeerStoreLimits limits = {}, Now now = nullptr);

  // Appends the addresses not yet known, in order; /p2p/<id> suffixes are taken off. A
  // permanent peer (a bootstrap peer, this host) is never dropped.
  void addAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool permanent = false);
  void setAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs);
  std::vector<Multiaddr> addrs(const PeerId& peer) const;

  void setPublicKey(const PeerId& peer, const PublicKey& key);
  std::optional<PublicKey> publicKey(const PeerId& peer) const;

  void setProtocols(const PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> protocols(const PeerId& peer) const;
  void setAgentVersion(const PeerId& peer, std::string agent);
  std::string agentVersion(const PeerId& peer) const;
  void setProtocolVersion(const PeerId& peer, std::string version);
  std::string protocolVersion(const PeerId& peer) const;

  // This host's own record: never dropped, its addresses (ours, not handed to us) not capped.
  void setSelf(const PeerId& self);

  // The host counts the peer's open connections: a connected peer is never dropped, and its
  // time to live starts when the last connection ends.
  void connected(const PeerId& peer);
  void disconnected(const PeerId& peer);

  std::vector<PeerId> peers() const;
  size_t size() const;
  void remove(const PeerId& peer);

 private:
  struct Record {
    std::vector<Multiaddr> addrs;
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::string agentVersion;
    std::string protocolVersion;
    size_t connections = 0;
    bool permanent = false;
    TimePoint lastSeen{};
  };
  // The record of peer, made (and the store pruned) when it is new; mu_ held.
  Record& touch(const PeerId& peer);
  void prune(TimePoint now);
  bool droppable(const Record& r, TimePoint now) const;

  const PeerStoreLimits limits_;
  const Now now_;
  mutable std::mutex mu_;
  std::map<PeerId, Record> peers_;  // guarded by mu_
  TimePoint lastPrune_{};           // guarded by mu_
  std::optional<PeerId> self_;      // guarded by mu_
};

}  // namespace korvel::libp2p
