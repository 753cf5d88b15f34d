#pragma once
// The part of a peer's address that per-address limits count by, so that one machine with any
// number of identities holds no more than one address's share.

#include <string>

#include "libp2p/multiformats/multiaddr.h"

namespace korvel::libp2p {

// A direct connection's IP; for a relayed one the relay's address up to /p2p-circuit, so the
// peers behind one relay share that relay's share; the whole text when there is no IP.
std::string limitAddress(const Multiaddr& remote);

}  // namespace korvel::libp2p
