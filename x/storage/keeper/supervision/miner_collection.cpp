/*
 * Walks miner records in key order, handing each one that decodes to a visitor until it stops the
 * walk, n were visited or the records run out. The collecting form is the same walk with a visitor
 * that copies. An optional cache spares repeated walks from the first miner the decoding of
 * unchanged records.
 */
#include "x/storage/keeper/supervision/miner_collection.h"

#include <algorithm>

#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

namespace {

bool same(BytesView a, const Bytes& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Positions must come in order from 0, since at most one entry is added per call. The returned
// pointer holds only until the next call, which may move or replace entries. A record inserted
// midway shifts the later ones, which are then decoded again.
const v1::Miner* MinerRecordCache::decode(size_t position, BytesView key, BytesView value) {
  if (position == prefix_.size()) prefix_.emplace_back();
  Entry& entry = prefix_[position];
  if (!same(key, entry.key) || !same(value, entry.value)) {
    entry.key.assign(key.begin(), key.end());
    entry.value.assign(value.begin(), value.end());
    entry.miner.emplace();
    // A failed decode is remembered as an empty entry, so the same bad bytes are not tried again.
    if (!decodeRecord(value, *entry.miner)) entry.miner.reset();
  }
  return entry.miner ? &*entry.miner : nullptr;
}

MinerWalkEnd walkMinersBounded(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view cursor, int64_t n,
                               const std::function<bool(const v1::Miner&)>& visit,
                               MinerRecordCache* cache) {
  if (n < 1) return MinerWalkEnd::Limit;
  const Bytes prefix{kMinerPrefix};
  // The first key after the cursor's own is the cursor's key with a zero byte appended.
  Bytes start = prefix;
  if (!cursor.empty()) {
    start = minerKey(cursor);
    start.push_back(0x00);
  }
  auto it = keeper.store(ctx).iterator(start, chain::PrefixEnd(prefix));
  // Only walks from the first miner repeat one another.
  if (!cursor.empty()) cache = nullptr;
  int64_t visited = 0;
  size_t position = 0;
  v1::Miner decoded;
  for (; it->valid(); it->next()) {
    // Tested only when another record exists: with n = 2, two records end in End and three in
    // Limit.
    if (visited == n) return MinerWalkEnd::Limit;
    const v1::Miner* miner = nullptr;
    if (cache != nullptr) {
      // The position advances for undecodable records too, keeping cache entries aligned with the
      // store.
      miner = cache->decode(position++, it->key(), it->value());
    } else if (decodeRecord(it->value(), decoded)) {
      miner = &decoded;
    }
    if (miner == nullptr) continue;
    ++visited;
    if (visit(*miner)) return MinerWalkEnd::Stopped;
  }
  return MinerWalkEnd::End;
}

MinerBatch collectMinersBounded(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view cursor, int64_t n) {
  MinerBatch batch;
  const MinerWalkEnd end = walkMinersBounded(keeper, ctx, cursor, n, [&](const v1::Miner& m) {
    // The copy is needed because the walk reuses its decoded record for the next one.
    batch.miners.push_back(m);
    return false;
  });
  batch.end = end == MinerWalkEnd::End;
  return batch;
}

}  // namespace korvel::storage
