#include "libp2p/host/peer_store.h"

#include <algorithm>

#include "libp2p/crypto/peer_info.h"

namespace korvel::libp2p {

namespace {
Multiaddr bare(const Multiaddr& a) { return splitPeerId(a).first; }
}  // namespace

void PeerStore::addAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  std::lock_guard lock(mu_);
  auto& known = peers_[peer].addrs;
  for (const auto& a : addrs) {
    Multiaddr m = bare(a);
    if (m.empty()) continue;
    if (std::find(known.begin(), known.end(), m) == known.end()) known.push_back(m);
  }
}

void PeerStore::setAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  {
    std::lock_guard lock(mu_);
    peers_[peer].addrs.clear();
  }
  addAddrs(peer, addrs);
}

std::vector<Multiaddr> PeerStore::addrs(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<Multiaddr>{} : it->second.addrs;
}

void PeerStore::setPublicKey(const PeerId& peer, const PublicKey& key) {
  std::lock_guard lock(mu_);
  peers_[peer].key = key;
}

std::optional<PublicKey> PeerStore::publicKey(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::nullopt : it->second.key;
}

void PeerStore::setProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  std::lock_guard lock(mu_);
  peers_[peer].protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

void PeerStore::setAgentVersion(const PeerId& peer, std::string agent) {
  std::lock_guard lock(mu_);
  peers_[peer].agentVersion = std::move(agent);
}

std::string PeerStore::agentVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.agentVersion;
}

void PeerStore::setProtocolVersion(const PeerId& peer, std::string version) {
  std::lock_guard lock(mu_);
  peers_[peer].protocolVersion = std::move(version);
}

std::string PeerStore::protocolVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.protocolVersion;
}

std::vector<PeerId> PeerStore::peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [id, r] : peers_) out.push_back(id);
  return out;
}

void PeerStore::remove(const PeerId& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

}  // namespace korvel::libp2p
