/*
 * Reads daily vesting buckets and removes settled ones through a queue ordered by due day. A claim
 * files a settled bucket with indexVestingPrune; SweepVestingBuckets later takes the due entries,
 * checks each bucket again and deletes it, files it for a later day or just drops the entry.
 */
#include "x/storage/keeper/economy/vesting_buckets.h"

#include "chain/store.h"
#include "util/endian.h"
#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

constexpr int64_t kDefaultPruneLimit = 200;

}  // namespace

bool bucketSettled(const v1::MiningRewardBucket& bucket) {
  // A bucket with neither amount set compares 0 with 0 and counts as settled.
  return amountOf(bucket.released()).value() >= amountOf(bucket.total()).value();
}

std::optional<v1::MiningRewardBucket> getMiningRewardBucket(const Keeper& keeper,
                                                            const chain::Context& ctx,
                                                            std::string_view miner, uint64_t day) {
  auto raw = keeper.store(ctx).get(MiningRewardBucketKey(miner, day));
  v1::MiningRewardBucket bucket;
  if (!raw || !decodeRecord(*raw, bucket)) return std::nullopt;
  return bucket;
}

std::optional<BucketKeyParts> parseBucketKey(BytesView key) {
  // The shortest valid key is 1 prefix byte, 1 miner byte, the separator and 8 day bytes, 11 in
  // all.
  if (key.size() < 11 || key[0] != kMiningRewardBucketPrefix) return std::nullopt;
  // Counted from the end, because the day bytes can contain 0x00 themselves. For the miner "abc"
  // the key has 13 bytes and the separator is at 4.
  const size_t separator = key.size() - 9;
  if (key[separator] != 0x00) return std::nullopt;
  return BucketKeyParts{std::string(asChars(key.subspan(1, separator - 1))),
                        loadBE64(key.data() + separator + 1)};
}

int64_t indexVestingPrune(const Keeper& keeper, const chain::Context& ctx, std::string_view miner,
                          uint64_t day, uint32_t vestingDays) {
  // Day 100 with 30 vesting days falls due on day 137.
  const int64_t due = static_cast<int64_t>(day) + vestingDays + kVestingPruneGraceDays;
  indexVestingPruneAt(keeper, ctx, miner, day, due);
  return due;
}

void indexVestingPruneAt(const Keeper& keeper, const chain::Context& ctx, std::string_view miner,
                         uint64_t day, int64_t dueDay) {
  // The key carries all the information, so filing the same bucket twice for one due day leaves a
  // single entry.
  keeper.store(ctx).set(VestingPruneKey(dueDay, miner, day), Bytes{0x01});
}

std::vector<VestingPruneDue> dueVestingPruneEntries(const Keeper& keeper, const chain::Context& ctx,
                                                    int64_t today, int64_t limit) {
  std::vector<VestingPruneDue> due;
  std::vector<Bytes> malformed;
  chain::KVStore& store = keeper.store(ctx);
  const uint8_t prefix[] = {kVestingPrunePrefix};
  for (auto it = chain::prefixIterator(store, prefix);
       it->valid() && static_cast<int64_t>(due.size()) < limit; it->next()) {
    auto entry = ParseVestingPruneKey(it->key());
    if (!entry) {
      malformed.emplace_back(it->key().begin(), it->key().end());
      continue;
    }
    // Entries sort by their big-endian due day, so the first one in the future ends the search.
    if (entry->dueDay > today) break;
    due.push_back({Bytes(it->key().begin(), it->key().end()), entry->miner, entry->bucketDay});
  }
  // Removed only after the loop, so the iterator does not walk a store that is being changed.
  for (const auto& key : malformed) store.remove(key);
  return due;
}

Result<int64_t> SweepVestingBuckets(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                                    uint32_t vestingDays, int64_t limit) {
  const int64_t today = static_cast<int64_t>(dayNumber(now));
  if (limit <= 0) limit = kDefaultPruneLimit;
  chain::KVStore& store = keeper.store(ctx);
  int64_t pruned = 0;
  for (const auto& entry : dueVestingPruneEntries(keeper, ctx, today, limit)) {
    store.remove(entry.key);
    auto bucket = getMiningRewardBucket(keeper, ctx, entry.miner, entry.bucketDay);
    // The entry is already gone. An unsettled bucket stays, and the claim that settles it files a
    // new entry.
    if (!bucket || !bucketSettled(*bucket)) continue;
    // Recomputed with the current period: if it grew from 30 to 60 days, a bucket of day 100 moves
    // from due day 137 to 167.
    const int64_t newDue =
        static_cast<int64_t>(bucket->day()) + vestingDays + kVestingPruneGraceDays;
    if (today < newDue) {
      indexVestingPruneAt(keeper, ctx, entry.miner, entry.bucketDay, newDue);
      continue;
    }
    store.remove(MiningRewardBucketKey(entry.miner, entry.bucketDay));
    ctx.events().emit("korvel.storage.vesting_bucket_pruned",
                      {{"miner", entry.miner},
                       {"day", std::to_string(entry.bucketDay)},
                       {"total_wei", amountOf(bucket->total()).value().toString()}});
    ++pruned;
  }
  return pruned;
}

}  // namespace korvel::storage
