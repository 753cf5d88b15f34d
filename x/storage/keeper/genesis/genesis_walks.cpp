#include "x/storage/keeper/genesis/genesis_walks.h"

#include <algorithm>
#include <optional>
#include <string>

#include "chain/store.h"
#include "korvel/storage/v1/economy.pb.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

namespace {

template <class Record>
void iterateRecords(const Keeper& keeper, const chain::Context& ctx, uint8_t prefix,
                    const Keeper::Visit<Record>& fn) {
  const Bytes start{prefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), start); it->valid(); it->next()) {
    Record record;
    if (!decodeRecord(it->value(), record)) continue;
    if (fn(record)) return;
  }
}

struct BucketKey {
  std::string miner;
  uint64_t day = 0;
};

// The miner runs to the first 0x00, which must not lead and must be followed by exactly the
// eight day bytes.
std::optional<BucketKey> readBucketKey(BytesView key) {
  const BytesView rest = key.subspan(1);
  const auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
  if (zero == rest.end() || zero == rest.begin()) return std::nullopt;
  const auto at = static_cast<size_t>(zero - rest.begin());
  if (rest.size() - at - 1 != 8) return std::nullopt;
  uint64_t day = 0;
  for (size_t i = at + 1; i < rest.size(); ++i) day = (day << 8) | rest[i];
  return BucketKey{std::string(reinterpret_cast<const char*>(rest.data()), at), day};
}

Amount storedAmount(const std::string& text) {
  auto amount = decodeAmount(text);
  return amount ? *amount : Amount();
}

}  // namespace

void IterateProofs(const Keeper& keeper, const chain::Context& ctx,
                   const Keeper::Visit<v1::Proof>& fn) {
  iterateRecords(keeper, ctx, kProofPrefix, fn);
}

void IterateProviders(const Keeper& keeper, const chain::Context& ctx,
                      const Keeper::Visit<v1::StorageProviderRecord>& fn) {
  iterateRecords(keeper, ctx, kProviderPrefix, fn);
}

void IterateMiningRewardBuckets(const Keeper& keeper, const chain::Context& ctx,
                                const BucketVisit& fn) {
  const Bytes start{kMiningRewardBucketPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), start); it->valid(); it->next()) {
    auto key = readBucketKey(it->key());
    if (!key) continue;
    v1::MiningRewardBucket bucket;
    if (!decodeRecord(it->value(), bucket)) continue;
    if (fn(key->miner, key->day, storedAmount(bucket.total()), storedAmount(bucket.released()))) {
      return;
    }
  }
}

}  // namespace korvel::storage
