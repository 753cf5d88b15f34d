#pragma once
// The failure a caller of the upload client tells apart: no libp2p route took the shard and
// the gateway was not to be used.

#include "util/error.h"

namespace korvel::uploadclient {

// "no p2p route to the assigned miner"
Error ErrNoP2PRoute();
// Is err, or an error it wraps, ErrNoP2PRoute?
bool isNoP2PRoute(const Error& err);

}  // namespace korvel::uploadclient
