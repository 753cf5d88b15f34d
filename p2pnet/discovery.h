#pragma once
// Finding miners by account address: the DHT key a miner announces itself under, and the DHT
// on the shard network's host with its bootstrap, the wait for routing peers and the
// announcement. The calls block: never make them from a thread that runs the host's executor.

#include <memory>
#include <span>
#include <string_view>

#include "libp2p/crypto/peer_info.h"
#include "libp2p/host/host.h"
#include "libp2p/kad/dht.h"
#include "libp2p/multiformats/cid.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::p2pnet {

// CIDv1, raw codec, over the sha2-256 of "korvel/miner/" + the trimmed lower-case address.
libp2p::Cid MinerKey(std::string_view address);

class Discovery {
 public:
  Discovery(std::shared_ptr<libp2p::kad::Dht> dht, std::shared_ptr<libp2p::Host> host)
      : dht(std::move(dht)), host(std::move(host)) {}

  // Success as soon as the routing table holds a peer, tested at once and then every 500 ms;
  // "dht routing table still empty: %w" with the context's error when it ends first.
  Result<void> WaitForRoutingPeers(const Context& ctx) const;
  // Puts ownAddrs (when any) into the peer store as the host's own addresses, then provides
  // MinerKey(address) to the network: "announce %s: %w" on failure.
  Result<void> Announce(const Context& ctx, std::string_view address,
                        std::span<const libp2p::Multiaddr> ownAddrs);
  // Closes the DHT when there is one.
  void Close();

  std::shared_ptr<libp2p::kad::Dht> dht;
  std::shared_ptr<libp2p::Host> host;
};

// Creates the DHT on host (server or client mode), connects every bootstrap peer in order
// (entries with an empty id skipped) and, when the list is not empty, starts the DHT's
// bootstrap. Errors: "p2pnet: host is required", "kad-dht: %w", "bootstrap %s: %w" (peer id),
// "kad-dht bootstrap: %w".
Result<std::shared_ptr<Discovery>> NewDiscovery(const Context& ctx,
                                                std::shared_ptr<libp2p::Host> host,
                                                std::span<const libp2p::PeerInfo> bootstrapPeers,
                                                bool serverMode);

}  // namespace korvel::p2pnet
