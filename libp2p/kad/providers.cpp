/*
 * Keeps provider records in memory by key, within limits on their number, size and source. byKey_
 * owns the entries, and records_, bytes_, perPeer_ and holders_ are tallies over them; link() and
 * eraseEntry() keep these in step, so entries must come and go through that pair. When room is
 * short, add() drops the oldest record of the address that holds the most, so a busy source pays
 * before a quiet one. The outward calls take mu_, and the helpers they use expect it to be held.
 */
#include "libp2p/kad/providers.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace korvel::libp2p::kad {

namespace {

// An estimate of what one record costs beyond its bytes on the wire (the entry, its place in
// the tables, the parsed address components).
constexpr size_t kRecordOverhead = 256;
constexpr size_t kAddrOverhead = 64;
// Records dropped for one new one at most: a store that still has no room refuses it.
constexpr int kMaxEvictionsPerAdd = 64;

}  // namespace

// Returns whether the record was stored. An empty from marks a record made here: it counts toward
// the totals and its peer, but belongs to no address and is never picked for eviction.
bool ProviderStore::add(BytesView key, const PeerInfo& provider, TimePoint now,
                        const std::string& from) {
  if (provider.id.empty()) return false;
  PeerInfo kept{provider.id, {}};
  // A 34-byte key and a 38-byte id with one 8-byte address count as 256 + 34 + 38 + 2 * 8 + 64 =
  // 408 bytes.
  size_t recordBytes = kRecordOverhead + key.size() + provider.id.bytes().size();
  for (const auto& a : provider.addrs) {
    if (kept.addrs.size() >= limits_.maxAddrsPerProvider) break;
    if (a.bytes().size() > limits_.maxAddrSize) continue;
    if (std::find(kept.addrs.begin(), kept.addrs.end(), a) == kept.addrs.end()) {
      kept.addrs.push_back(a);
      recordBytes += 2 * a.bytes().size() + kAddrOverhead;
    }
  }
  const TimePoint expires = now + limits_.validity;
  enum class Refusal { kNone, kPeer, kAddress, kFull } refusal = Refusal::kNone;
  std::vector<std::string> evictedFrom;
  {
    std::lock_guard lock(mu_);
    Bytes k(key.begin(), key.end());
    // A renewal is added again, in its place: its size and its holder may have changed.
    std::optional<size_t> place;
    if (auto it = byKey_.find(k); it != byKey_.end()) {
      auto& list = it->second;
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].provider.id == kept.id) {
          // Taking the old entry out first lowers the counts, so a peer at its limit can still
          // renew. This may erase the key together with its list, so the loop must stop here.
          eraseEntry(it, i);
          place = i;
          break;
        }
      }
    }
    // Looked up only now, because eraseEntry may have removed either tally. Below, a limit of 0
    // turns the peer or address check off.
    auto peerCount = perPeer_.find(kept.id);
    auto holder = from.empty() ? holders_.end() : holders_.find(from);
    if (limits_.maxPerPeer > 0 && peerCount != perPeer_.end() &&
        peerCount->second >= limits_.maxPerPeer) {
      refusal = Refusal::kPeer;
    } else if (limits_.maxPerAddress > 0 && holder != holders_.end() &&
               holder->second.byStamp.size() >= limits_.maxPerAddress) {
      refusal = Refusal::kAddress;
    } else {
      auto it = byKey_.find(k);
      // A full key makes room among its own records, so a popular key does not push out those of
      // others.
      if (it != byKey_.end() && it->second.size() >= limits_.maxPerKey) {
        const std::string victim = evictWithin(it);
        if (victim.empty()) {
          refusal = Refusal::kFull;
        } else {
          evictedFrom.push_back(victim);
        }
      }
      for (int n = 0; refusal == Refusal::kNone; ++n) {
        // Asked afresh each turn: an eviction may take the last record of this very key, which
        // then counts as new again.
        if (roomFor(byKey_.find(k) == byKey_.end(), recordBytes)) break;
        std::string victim = n < kMaxEvictionsPerAdd ? evictHeaviest() : std::string{};
        if (victim.empty()) {
          refusal = Refusal::kFull;
        } else {
          evictedFrom.push_back(std::move(victim));
        }
      }
      if (refusal == Refusal::kNone) {
        auto& list = byKey_[k];
        // A renewal returns to its old index. Evictions may have shortened the list since: index 3
        // in a list now 2 long goes to the end.
        auto pos = list.begin() +
                   static_cast<std::ptrdiff_t>(std::min(place.value_or(list.size()), list.size()));
        // The new stamp makes a renewal the youngest record for eviction, whatever its place in
        // the list.
        pos = list.insert(pos, {std::move(kept), expires, from, ++nextStamp_, recordBytes});
        link(k, *pos);
      }
    }
  }
  // Logged outside the lock.
  switch (refusal) {
    case Refusal::kPeer:
      peerLog_.note(fmt::format("kad: provider records of peer {} at the limit ({} per peer)",
                                provider.id.toString(), limits_.maxPerPeer));
      break;
    case Refusal::kAddress:
      addressLog_.note(
          fmt::format("kad: provider records from address {} at the limit ({} per address)", from,
                      limits_.maxPerAddress));
      break;
    case Refusal::kFull:
      fullLog_.note(fmt::format("kad: provider store full; refused a record of peer {} from {}",
                                provider.id.toString(), from.empty() ? "here" : from));
      break;
    case Refusal::kNone:
      break;
  }
  if (!evictedFrom.empty()) {
    fullLog_.note(
        fmt::format("kad: provider store full; dropped the oldest record from {} for one from {}",
                    evictedFrom.front(), from.empty() ? "here" : from));
  }
  return refusal == Refusal::kNone;
}

// A total that lands exactly on maxBytes still fits. A maxBytes of 0 means no byte limit, but
// maxRecords and maxKeys have no such setting.
bool ProviderStore::roomFor(bool newKey, size_t bytes) const {
  if (records_ >= limits_.maxRecords) return false;
  if (limits_.maxBytes > 0 && bytes_ + bytes > limits_.maxBytes) return false;
  return !newKey || byKey_.size() < limits_.maxKeys;
}

std::string ProviderStore::evictHeaviest() {
  auto heaviest = holders_.end();
  for (auto h = holders_.begin(); h != holders_.end(); ++h) {
    if (heaviest == holders_.end() || h->second.byStamp.size() > heaviest->second.byStamp.size()) {
      heaviest = h;
    }
  }
  if (heaviest == holders_.end()) return {};
  // Copied, as are the stamp and key below, because eraseEntry may remove the holder they come
  // from.
  const std::string from = heaviest->first;
  // The first stamp is the oldest, as stamps only grow and byStamp is kept in their order.
  const auto [stamp, key] = *heaviest->second.byStamp.begin();
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return {};
  for (size_t i = 0; i < it->second.size(); ++i) {
    if (it->second[i].stamp == stamp) {
      eraseEntry(it, i);
      return from;
    }
  }
  return {};
}

// Drops the oldest record of the address with the most records under this key. Returns an empty
// string when all of them were made here, and the caller then refuses the new one.
std::string ProviderStore::evictWithin(KeyMap::iterator it) {
  auto& list = it->second;
  std::map<std::string_view, size_t> counts;
  for (const auto& e : list) {
    if (!e.from.empty()) ++counts[e.from];
  }
  if (counts.empty()) return {};
  auto heaviest = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  });
  // counts holds views into the entries, so the address has to be copied before one of them is
  // erased.
  const std::string from(heaviest->first);
  size_t oldest = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].from == from && (oldest == list.size() || list[i].stamp < list[oldest].stamp)) {
      oldest = i;
    }
  }
  eraseEntry(it, oldest);
  return from;
}

void ProviderStore::link(const Bytes& key, const Entry& e) {
  ++records_;
  bytes_ += e.bytes;
  ++perPeer_[e.provider.id];
  if (e.from.empty()) return;
  auto& h = holders_[e.from];
  h.bytes += e.bytes;
  h.byStamp.emplace(e.stamp, key);
}

// Undoes link() for one entry. Erasing the last entry also erases the key, after which the
// caller's iterator is no longer valid.
void ProviderStore::eraseEntry(KeyMap::iterator it, size_t index) {
  auto& list = it->second;
  const Entry& e = list[index];
  --records_;
  bytes_ -= e.bytes;
  // Tallies that reach zero are removed, so the maps hold only peers and addresses that still have
  // records.
  if (auto p = perPeer_.find(e.provider.id); p != perPeer_.end() && --p->second == 0) {
    perPeer_.erase(p);
  }
  if (!e.from.empty()) {
    if (auto h = holders_.find(e.from); h != holders_.end()) {
      h->second.bytes -= e.bytes;
      h->second.byStamp.erase(e.stamp);
      if (h->second.byStamp.empty()) holders_.erase(h);
    }
  }
  // Comes last, because e refers into this list.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  if (list.empty()) byKey_.erase(it);
}

std::vector<PeerInfo> ProviderStore::get(BytesView key, TimePoint now) const {
  std::lock_guard lock(mu_);
  std::vector<PeerInfo> out;
  auto it = byKey_.find(Bytes(key.begin(), key.end()));
  if (it == byKey_.end()) return out;
  for (const auto& e : it->second) {
    // Expired records are passed over but stay until sweep(). One that expires exactly now is
    // already out, in line with the test there.
    if (e.expires > now) out.push_back(e.provider);
  }
  return out;
}

size_t ProviderStore::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  size_t dropped = 0;
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    // Taken beforehand, because eraseEntry may erase the key that it points to.
    auto next = std::next(it);
    // From the back, so the indexes still to visit stay put (and the key goes with its last).
    for (size_t i = it->second.size(); i-- > 0;) {
      if (it->second[i].expires <= now) {
        eraseEntry(it, i);
        ++dropped;
      }
    }
    it = next;
  }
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

size_t ProviderStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t ProviderStore::recordsFrom(const std::string& from) const {
  std::lock_guard lock(mu_);
  auto h = holders_.find(from);
  return h == holders_.end() ? 0 : h->second.byStamp.size();
}

}  // namespace korvel::libp2p::kad
