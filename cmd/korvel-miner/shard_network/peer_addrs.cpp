/*
 * Both list functions pass each entry through one shared parser, which tells a blank entry, a peer
 * and a malformed entry apart. They differ in what a malformed entry does: it ends the strict
 * parse with an error and drops what was collected, while the published parse logs it and goes on.
 */
#include "cmd/korvel-miner/shard_network/peer_addrs.h"

#include "util/log.h"
#include "util/quote.h"
#include "x/storage/types/limits.h"

namespace korvel::miner {

using storage::trimSpace;

namespace {

// A blank entry is a success holding an empty optional, so callers test the Result first and the
// optional second.
Result<std::optional<libp2p::PeerInfo>> parseEntry(const std::string& entry) {
  const std::string trimmed(trimSpace(entry));
  if (trimmed.empty()) return std::optional<libp2p::PeerInfo>{};
  auto info = libp2p::peerInfoFromP2pAddr(trimmed);
  if (!info) return fail(wrap(info.error(), fmt::format("p2p peer {}", quote(trimmed))));
  return std::optional<libp2p::PeerInfo>(*std::move(info));
}

}  // namespace

Result<std::vector<libp2p::PeerInfo>> parsePeerAddrs(std::span<const std::string> entries) {
  std::vector<libp2p::PeerInfo> out;
  for (const auto& entry : entries) {
    auto info = parseEntry(entry);
    if (!info) return fail(info.error());
    if (*info) out.push_back(**std::move(info));
  }
  return out;
}

std::vector<libp2p::PeerInfo> parsePublishedPeerAddrs(std::span<const std::string> entries) {
  std::vector<libp2p::PeerInfo> out;
  for (const auto& entry : entries) {
    auto info = parseEntry(entry);
    if (!info) {
      logf("p2p: skipping a relay the gateway published: {}", info.error().text());
      continue;
    }
    if (*info) out.push_back(**std::move(info));
  }
  return out;
}

}  // namespace korvel::miner
