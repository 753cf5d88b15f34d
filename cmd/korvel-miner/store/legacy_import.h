#pragma once
// One-time import of shards from a legacy storage data directory, whose blocks/ directory
// holds one file per shard named <CID>.block. Each becomes a legacy flat shard
// (DATA/shards/SHARD.bin, SHARD the hex sha2-256 digest of the CID), found by readShard
// through its fallback.

#include <string>

#include "cmd/korvel-miner/store/shard_store.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

// Copies every block not yet present; logs "legacy import: %d shards copied, %d skipped
// (dir %s)". Errors: "read %s: %w" when blocks/ cannot be listed, ctx's error when it ends,
// and a failed write, which ends the import.
Result<void> importLegacyBlocks(const Context& ctx, const ShardStore& store,
                                const std::string& legacyDir);

}  // namespace korvel::miner
