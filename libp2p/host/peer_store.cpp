/*
 * Keeps one record per peer in a map behind a single mutex. Setters and connected reach their
 * record through touch, which creates it if needed, sweeps the store before doing so and refreshes
 * the time last seen. Getters look up without creating or refreshing, and return copies, so
 * callers hold nothing that points into the map. Private helpers expect mu_ to be held already.
 */
#include "libp2p/host/peer_store.h"

#include <algorithm>

#include "libp2p/crypto/peer_info.h"

namespace korvel::libp2p {

namespace {
Multiaddr bare(const Multiaddr& a) { return splitPeerId(a).first; }
// Expired peers are swept at most this often, so a stream of new peers costs no full scan each.
constexpr auto kPruneInterval = std::chrono::seconds(1);
}  // namespace

PeerStore::PeerStore(PeerStoreLimits limits, Now now)
    : limits_(limits), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

// With a ttl of 15 minutes, a peer last seen at 12:00 can go from 12:15 on, provided it has no
// connection and is not permanent.
bool PeerStore::droppable(const Record& r, TimePoint now) const {
  return r.connections == 0 && !r.permanent && now - r.lastSeen >= limits_.ttl;
}

// Works in two stages: expired peers go first, and if the store is still full, the ones idle
// longest go as well, expired or not.
void PeerStore::prune(TimePoint now) {
  lastPrune_ = now;
  std::erase_if(peers_, [&](const auto& kv) { return droppable(kv.second, now); });
  if (peers_.size() < limits_.maxPeers) return;
  // Full of peers seen lately: those gone longest make room, down to 7/8 so that a flood of
  // new peers does not scan the store for each one.
  std::vector<std::pair<TimePoint, PeerId>> gone;
  for (const auto& [id, r] : peers_) {
    if (r.connections == 0 && !r.permanent) gone.emplace_back(r.lastSeen, id);
  }
  // For maxPeers 4096 the target is 3584, so a full store gives up 512 peers and takes that many
  // new ones before it is full again. Fewer go when gone is shorter than the excess.
  const size_t target = limits_.maxPeers - limits_.maxPeers / 8;
  const size_t excess = peers_.size() > target ? peers_.size() - target : 0;
  const size_t n = std::min(excess, gone.size());
  std::partial_sort(gone.begin(), gone.begin() + static_cast<ptrdiff_t>(n), gone.end());
  for (size_t i = 0; i < n; ++i) peers_.erase(gone[i].second);
}

PeerStore::Record& PeerStore::touch(const PeerId& peer) {
  const TimePoint now = now_();
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Pruning comes before the insertion: a new record has a default lastSeen and would itself
    // look expired.
    if (peers_.size() >= limits_.maxPeers || now - lastPrune_ >= kPruneInterval) prune(now);
    it = peers_.emplace(peer, Record{}).first;
  }
  // A connected peer's time is left alone, as disconnected sets it when the last connection ends.
  if (it->second.connections == 0) it->second.lastSeen = now;
  return it->second;
}

void PeerStore::addAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool permanent) {
  std::lock_guard lock(mu_);
  auto& r = touch(peer);
  // The flag is set here but not cleared, so a later call without permanent does not demote a
  // bootstrap peer.
  if (permanent) r.permanent = true;
  // While self_ is unset this is true for each peer, so setSelf must come before our own addresses
  // are added if they may exceed the cap.
  const bool capped = peer != self_;
  for (const auto& a : addrs) {
    if (capped && r.addrs.size() >= limits_.maxAddrsPerPeer) break;
    Multiaddr m = bare(a);
    // An address made of nothing but /p2p/<id> is empty once the suffix is off.
    if (m.empty()) continue;
    if (std::find(r.addrs.begin(), r.addrs.end(), m) == r.addrs.end()) r.addrs.push_back(m);
  }
}

void PeerStore::setAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  {
    // The lock has a scope of its own because addAddrs takes mu_ again, and std::mutex must not be
    // locked twice by one thread.
    std::lock_guard lock(mu_);
    touch(peer).addrs.clear();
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
  touch(peer).key = key;
}

std::optional<PublicKey> PeerStore::publicKey(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::nullopt : it->second.key;
}

void PeerStore::setProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  std::lock_guard lock(mu_);
  touch(peer).protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

void PeerStore::setAgentVersion(const PeerId& peer, std::string agent) {
  std::lock_guard lock(mu_);
  touch(peer).agentVersion = std::move(agent);
}

std::string PeerStore::agentVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.agentVersion;
}

void PeerStore::setProtocolVersion(const PeerId& peer, std::string version) {
  std::lock_guard lock(mu_);
  touch(peer).protocolVersion = std::move(version);
}

std::string PeerStore::protocolVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.protocolVersion;
}

void PeerStore::setSelf(const PeerId& self) {
  std::lock_guard lock(mu_);
  self_ = self;
  touch(self).permanent = true;
}

void PeerStore::connected(const PeerId& peer) {
  std::lock_guard lock(mu_);
  ++touch(peer).connections;
}

void PeerStore::disconnected(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  // Ignoring an unknown peer or a zero count keeps the unsigned counter from wrapping. Of two
  // connections, closing the first leaves 1 and does not start the time to live.
  if (it == peers_.end() || it->second.connections == 0) return;
  if (--it->second.connections == 0) it->second.lastSeen = now_();
}

std::vector<PeerId> PeerStore::peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [id, r] : peers_) out.push_back(id);
  return out;
}

size_t PeerStore::size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

// Removes connected and permanent peers too; a later disconnected for such a peer finds no record
// and does nothing.
void PeerStore::remove(const PeerId& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

}  // namespace korvel::libp2p
