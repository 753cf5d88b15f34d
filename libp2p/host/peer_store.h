#pragma once
// What the host knows of other peers: addresses (kept until removed), public keys and what
// identify told. Safe from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multiaddr.h"

namespace korvel::libp2p {

class PeerStore {
 public:
  // Appends the addresses not yet known, in order; /p2p/<id> suffixes are taken off.
  void addAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs);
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

  std::vector<PeerId> peers() const;
  void remove(const PeerId& peer);

 private:
  struct Record {
    std::vector<Multiaddr> addrs;
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::string agentVersion;
    std::string protocolVersion;
  };
  mutable std::mutex mu_;
  std::map<PeerId, Record> peers_;
};

}  // namespace korvel::libp2p
