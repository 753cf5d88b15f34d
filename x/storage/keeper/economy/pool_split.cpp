/*
 * Splits an amount into five pool shares with integer arithmetic, and tells from the stored
 * remainders whether a booking is already there.
 */
#include "x/storage/keeper/economy/pool_split.h"

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

PoolSplit scalePoolsProRata(const math::Int& total) {
  if (!total.isPositive()) return {};
  PoolSplit split;
  split.airdrop = math::min(AirdropShareCapWei(), total);
  const math::Int rest = total - split.airdrop;
  const auto weights = PoolSplitWeightsWei();
  const math::Int divisor = weights[0] + weights[1] + weights[2] + weights[3];
  // Multiplying before dividing matters: the other order would give 0 for any rest smaller than
  // divisor.
  split.storage = rest * weights[0] / divisor;
  split.validator = rest * weights[1] / divisor;
  split.foundation = rest * weights[2] / divisor;
  split.retrieval = rest * weights[3] / divisor;
  // Each of the four floors drops less than 1 wei, so this difference is between 0 and 3.
  split.storage += rest - (split.storage + split.validator + split.foundation + split.retrieval);
  return split;
}

bool rewardPoolsInstalled(const v1::RewardPools& pools) {
  for (const std::string* field :
       {&pools.storage_pool_remaining(), &pools.retrieval_pool_remaining(),
        &pools.validator_pool_remaining(), &pools.foundation_pool_remaining(),
        &pools.airdrop_pool_remaining()}) {
    if (amountOf(*field).value().isPositive()) return true;
  }
  return false;
}

}  // namespace korvel::storage
