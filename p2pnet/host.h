#pragma once
// The one way the miner daemon and the upload client build their libp2p host.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libp2p/crypto/keys.h"
#include "libp2p/host/host.h"
#include "libp2p/multiformats/multiaddr.h"
#include "util/error.h"

namespace korvel::p2pnet {

// Large shards cross slow links; the multiplexer's usual 10 s would cut them off.
inline constexpr std::chrono::milliseconds kYamuxWriteTimeout{120'000};

// The listen addresses split by transport.
struct ListenPlan {
  std::vector<libp2p::Multiaddr> tcp;
  std::vector<libp2p::Multiaddr> quic;
};

// The given addresses (the default one when there are none), each checked by
// validateListenAddr; the first failure is returned unchanged.
Result<ListenPlan> planListenAddrs(std::span<const std::string> listenAddrs, bool enableQUIC);

// Builds and starts a host on ex. Identity: privateKey when given, else loadOrCreateKey of
// keyPath (its error unchanged). Host failures come back as "libp2p host: %w". Blocks until
// the listeners are bound: never call it from a thread that runs ex.
Result<std::shared_ptr<libp2p::Host>> NewHost(libp2p::Executor ex, const std::string& keyPath,
                                              std::span<const std::string> listenAddrs,
                                              std::optional<libp2p::PrivateKey> privateKey,
                                              bool enableRelay, bool enableHolePunching,
                                              bool enableQUIC);

}  // namespace korvel::p2pnet
