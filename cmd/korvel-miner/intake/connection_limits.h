#pragma once
// What the HTTP service lets clients hold: open connections per client address and in all.
// Past either cap a new connection is closed at once, so no one client can take the
// descriptors, threads or memory the others need.

#include <cstddef>

#include "util/burst_log.h"
#include "util/connection_table.h"

namespace korvel::miner {

inline constexpr size_t kMaxConnections = 16384;

// Raises the soft descriptor limit to the hard one; returns the soft limit in force after.
size_t raiseDescriptorLimit();
// Half of the descriptor limit, at most kMaxConnections and at least 16: the other half
// stays for shard files, the gateway and chain clients and the libp2p side.
size_t connectionCapFor(size_t descriptorLimit);

}  // namespace korvel::miner
