#pragma once
// The miner's shard network: its store, serve gate and upload road behind the libp2p
// protocols.

#include <functional>
#include <memory>

#include "cmd/korvel-miner/intake/http_service.h"
#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/shard_network/p2p_settings.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

// core is the upload road the HTTP service shares, so both use one serve cache and one nonce
// record. Returns the closer.
Result<std::function<void()>> startMinerShardNetwork(const Context& root, Miner& miner,
                                                     std::shared_ptr<UploadCore> core,
                                                     const P2PSettings& settings);

}  // namespace korvel::miner
