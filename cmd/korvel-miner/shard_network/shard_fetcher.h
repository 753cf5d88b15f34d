#pragma once
// The shard bytes the libp2p fetch protocol serves: the serve gate, the store and a check of the
// bytes against what was asked for.

#include <string_view>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/intake/serve_gate.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "p2pnet/shard_server.h"
#include "p2pnet/worker_pool.h"
#include "util/error.h"
#include "util/shard_buffer.h"

namespace korvel::miner {

// Key: the hash lower-cased without "0x", else the digest of a sha2-256 cid ("shard request
// needs a hash or a sha2-256 cid" when neither gives one). The shard is read into a buffer from
// pool and checked against the hash and cid asked for as it is read. With helpers, a large
// shard asked for by hash alone is read and hashed in two halves at once, one of them on a
// helper (or on this thread when none is free by then).
Result<p2pnet::FetchedShard> readCheckedShard(const ShardStore& store, ShardBufferPool& pool,
                                              std::string_view hash, std::string_view cid,
                                              std::string_view intent,
                                              p2pnet::WorkerPool* helpers = nullptr);

// readCheckedShard behind the serve gate: "shard's deal is not servable" when it refuses the
// intent. Serving is counted by the caller once the bytes went out, not here.
Result<p2pnet::FetchedShard> fetchShardForPeer(const Context& ctx, ServeGate& gate,
                                               const ShardStore& store, ShardBufferPool& pool,
                                               p2pnet::WorkerPool* helpers, std::string_view hash,
                                               std::string_view cid, std::string_view intent);

}  // namespace korvel::miner
