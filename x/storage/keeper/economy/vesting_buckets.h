#pragma once
// A miner's daily vesting bucket (0x21, miner, 0x00, BE64 day) and the prune queue that removes
// settled buckets a grace period after they vested (0x53, BE64 due day, 0x00, miner, 0x00,
// BE64 bucket day). The bare key 0x21 belongs to the receipt sequence: scans that meet it by
// shape pass over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/economy.pb.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr int64_t kVestingPruneGraceDays = 7;

// Released at least total (absent counts as 0).
bool bucketSettled(const v1::MiningRewardBucket& bucket);

// A missing or undecodable bucket is not found.
std::optional<v1::MiningRewardBucket> getMiningRewardBucket(const Keeper& keeper,
                                                            const chain::Context& ctx,
                                                            std::string_view miner, uint64_t day);

// The miner and day of a bucket key (0x21, miner, 0x00, BE64 day); nothing for another shape,
// the bare sequence key among them.
struct BucketKeyParts {
  std::string miner;
  uint64_t day = 0;
};
std::optional<BucketKeyParts> parseBucketKey(BytesView key);

// Files the bucket at day + vestingDays + 7; returns that due day.
int64_t indexVestingPrune(const Keeper& keeper, const chain::Context& ctx, std::string_view miner,
                          uint64_t day, uint32_t vestingDays);
void indexVestingPruneAt(const Keeper& keeper, const chain::Context& ctx, std::string_view miner,
                         uint64_t day, int64_t dueDay);

struct VestingPruneDue {
  Bytes key;
  std::string miner;
  uint64_t bucketDay = 0;
};
// Up to limit entries due by today, earliest first; malformed keys met on the way are deleted
// and not counted.
std::vector<VestingPruneDue> dueVestingPruneEntries(const Keeper& keeper, const chain::Context& ctx,
                                                    int64_t today, int64_t limit);

// Deletes the settled buckets whose due day has come (at most limit, 200 when 0 or less);
// returns how many.
Result<int64_t> SweepVestingBuckets(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                                    uint32_t vestingDays, int64_t limit);

}  // namespace korvel::storage
