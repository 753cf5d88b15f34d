#include "x/storage/keeper/supervision/miner_collection.h"

#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

MinerWalkEnd walkMinersBounded(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view cursor, int64_t n,
                               const std::function<bool(const v1::Miner&)>& visit) {
  if (n < 1) return MinerWalkEnd::Limit;
  const Bytes prefix{kMinerPrefix};
  // The first key after the cursor's own is the cursor's key with a zero byte appended.
  Bytes start = prefix;
  if (!cursor.empty()) {
    start = minerKey(cursor);
    start.push_back(0x00);
  }
  auto it = keeper.store(ctx).iterator(start, chain::PrefixEnd(prefix));
  int64_t visited = 0;
  for (; it->valid(); it->next()) {
    if (visited == n) return MinerWalkEnd::Limit;
    v1::Miner miner;
    if (!decodeRecord(it->value(), miner)) continue;
    ++visited;
    if (visit(miner)) return MinerWalkEnd::Stopped;
  }
  return MinerWalkEnd::End;
}

MinerBatch collectMinersBounded(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view cursor, int64_t n) {
  MinerBatch batch;
  const MinerWalkEnd end = walkMinersBounded(keeper, ctx, cursor, n, [&](const v1::Miner& m) {
    batch.miners.push_back(m);
    return false;
  });
  batch.end = end == MinerWalkEnd::End;
  return batch;
}

}  // namespace korvel::storage
