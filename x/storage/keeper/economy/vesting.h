#pragma once
// Mining rewards vest before a miner can take them: every credit lands in the miner's bucket of
// the UTC day and vests linearly over mining_reward_vesting_days; the miner claims what has
// vested with MsgClaimMiningRewards and reads its position with the MiningRewards query.

#include <cstdint>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The only way value enters vesting: adds a positive amount to today's bucket of the miner and
// raises the vesting liability. A bucket of today that does not decode is the error.
Result<void> accrueMiningReward(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view miner, const math::Int& amount);

// What of the bucket has vested by today: one days-th per whole day after its own day, all of
// it with 0 vesting days; independent of what was released.
math::Int vestedForBucket(const v1::MiningRewardBucket& bucket, uint64_t today,
                          uint32_t vestingDays);

// Every decodable bucket of the miner, oldest first, with the totals and what is claimable.
Result<v1::MiningRewards> MiningRewardsView(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view miner);

// Releases everything vested, files the buckets it settles for pruning and lowers the
// liability; returns the amount released (the caller pays it).
Result<math::Int> claimMiningRewards(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view miner);

Result<v1::MsgClaimMiningRewardsResponse> ClaimMiningRewards(const Keeper& keeper,
                                                             const chain::Context& ctx,
                                                             const v1::MsgClaimMiningRewards& msg);
// The same handling, for the host application.
Result<v1::MsgClaimMiningRewardsResponse> ClaimMiningRewardsAs(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgClaimMiningRewards& msg);

Result<v1::QueryMiningRewardsResponse> QueryMiningRewards(const Keeper& keeper,
                                                          const chain::Context& ctx,
                                                          const v1::QueryMiningRewardsRequest& req);

}  // namespace korvel::storage
