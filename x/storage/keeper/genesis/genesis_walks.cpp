/*
 * Walks the store by key prefix and hands decoded records to a callback. Proofs and providers go
 * straight through the shared record walk, while reward buckets get their own loop because miner
 * and day are read from the key and only the amounts from the value.
 */
#include "x/storage/keeper/genesis/genesis_walks.h"

#include <algorithm>
#include <optional>
#include <string>

#include "chain/store.h"
#include "korvel/storage/v1/economy.pb.h"
#include "util/endian.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/record_walk.h"
#include "x/storage/keeper/economy/vesting_buckets.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

namespace {

// The miner runs to the first 0x00, which must not lead and must be followed by exactly the
// eight day bytes.
std::optional<BucketKeyParts> readBucketKey(BytesView key) {
  const BytesView rest = key.subspan(1);
  const auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
  if (zero == rest.end() || zero == rest.begin()) return std::nullopt;
  // The first zero ends the miner, so zeros inside the day bytes do no harm. With a 43-byte miner,
  // rest is 52 bytes, at is 43 and 52 - 43 - 1 leaves the required 8.
  const auto at = static_cast<size_t>(zero - rest.begin());
  if (rest.size() - at - 1 != 8) return std::nullopt;
  return BucketKeyParts{std::string(asChars(rest.first(at))), loadBE64(rest.data() + at + 1)};
}

// Text that does not decode becomes a default Amount, so the bucket is still visited.
Amount storedAmount(const std::string& text) {
  auto amount = decodeAmount(text);
  return amount ? *amount : Amount();
}

}  // namespace

void IterateProofs(const Keeper& keeper, const chain::Context& ctx,
                   const Keeper::Visit<v1::Proof>& fn) {
  iterateRecords(keeper.store(ctx), kProofPrefix, fn);
}

void IterateProviders(const Keeper& keeper, const chain::Context& ctx,
                      const Keeper::Visit<v1::StorageProviderRecord>& fn) {
  iterateRecords(keeper.store(ctx), kProviderPrefix, fn);
}

void IterateMiningRewardBuckets(const Keeper& keeper, const chain::Context& ctx,
                                const BucketVisit& fn) {
  const Bytes start{kMiningRewardBucketPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), start); it->valid(); it->next()) {
    auto key = readBucketKey(it->key());
    if (!key) continue;
    v1::MiningRewardBucket bucket;
    if (!decodeRecord(it->value(), bucket)) continue;
    // The miner view points into the local key, so a callback that keeps it must copy it.
    if (fn(key->miner, key->day, storedAmount(bucket.total()), storedAmount(bucket.released()))) {
      return;
    }
  }
}

}  // namespace korvel::storage
