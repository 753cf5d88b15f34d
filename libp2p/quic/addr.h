#pragma once
// QUIC-v1 addresses in multiaddr form: "/ip4|ip6/<addr>/udp/<port>/quic-v1".

#include <boost/asio/ip/udp.hpp>

#include "libp2p/io/task.h"
#include "libp2p/multiformats/multiaddr.h"

namespace korvel::libp2p::quic {

// The endpoint of a QUIC-v1 address (a trailing /p2p/<id> is allowed); an error for anything
// else, names included.
Result<asio::ip::udp::endpoint> quicEndpoint(const Multiaddr& addr);
bool isQuicAddr(const Multiaddr& addr);
Multiaddr quicMultiaddr(const asio::ip::udp::endpoint& ep);

}  // namespace korvel::libp2p::quic
