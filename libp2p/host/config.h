#pragma once
// Host settings. The defaults are the ones peers on the network expect.

#include <chrono>
#include <string>
#include <vector>

#include "libp2p/crypto/keys.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/quic/config.h"
#include "libp2p/yamux/config.h"

namespace korvel::libp2p {

struct HostConfig {
  explicit HostConfig(PrivateKey key) : identity(std::move(key)) {}

  PrivateKey identity;
  // TCP addresses, and QUIC-v1 ones when enableQuic is set.
  std::vector<Multiaddr> listenAddrs;
  yamux::Config yamux;
  // QUIC-v1 next to TCP: listening on its addresses, and dialling the QUIC addresses of peers.
  bool enableQuic = false;
  quic::Config quic;
  std::string agentVersion = "korvel";
  std::string protocolVersion = "ipfs/0.1.0";

  // Connections being upgraded at once from the listeners; more are closed at accept.
  size_t maxPendingInbound = 64;
  size_t maxInboundConnections = 512;
  // Receive credit of all connections together (yamux::Config::maxReceiveCredit is one
  // connection's): bytes peers may send that our readers have not taken yet.
  uint64_t maxReceiveCredit = 256 * 1024 * 1024;
  // Security and multiplexer negotiation of one connection.
  std::chrono::milliseconds upgradeTimeout{30'000};
  // Protocol negotiation on a new inbound stream: a stream the peer never negotiates holds a
  // window of receive credit until then.
  std::chrono::milliseconds streamNegotiateTimeout{10'000};
  // A dial or new stream without a deadline of its own.
  std::chrono::milliseconds dialTimeout{30'000};
  // One address of a dial, TCP connect to upgraded connection (through the relay for a relayed
  // one): ample on a slow link, and an address that drops SYNs or accepts and stays silent
  // leaves the rest of the dial's time to the next address.
  std::chrono::milliseconds addrDialTimeout{15'000};
  // Run identify on every new connection.
  bool identifyOnConnect = true;
  // Listeners and outbound TCP connections share the listen port (SO_REUSEPORT), so a NAT maps
  // outbound connections to the port peers see; hole punching needs it.
  bool reusePort = false;
};

}  // namespace korvel::libp2p
