#pragma once
// The shard bytes the libp2p fetch protocol serves: the serve gate, the store and a check of the
// bytes against what was asked for.

#include <string_view>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/intake/serve_gate.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::miner {

// The serve gate refuses the intent: "shard's deal is not servable". Key: the hash lower-cased
// without "0x", else the digest of a sha2-256 cid ("shard request needs a hash or a sha2-256
// cid" when neither gives one). The bytes read must match the hash and cid asked for.
// Serving is counted by the caller once the bytes went out, not here.
Result<Bytes> fetchShardForPeer(const Context& ctx, ServeGate& gate, const ShardStore& store,
                                std::string_view hash, std::string_view cid,
                                std::string_view intent);

}  // namespace korvel::miner
