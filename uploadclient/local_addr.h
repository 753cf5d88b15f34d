#pragma once
// Whether a miner address is one only its own network can reach.

#include "libp2p/multiformats/multiaddr.h"

namespace korvel::uploadclient {

// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10), link-local
// (169.254/16, fe80::/10), unspecified, or a dns name that is localhost or *.localhost; the
// first component after any IPv6 zone decides.
bool isLocalAddr(const libp2p::Multiaddr& addr);

}  // namespace korvel::uploadclient
