#pragma once
// How the genesis balance of the module account "storage" is booked into the reward pools.

#include "korvel/storage/v1/economy.pb.h"
#include "math/int.h"

namespace korvel::storage {

struct PoolSplit {
  math::Int storage;
  math::Int validator;
  math::Int foundation;
  math::Int retrieval;
  math::Int airdrop;
  bool operator==(const PoolSplit&) const = default;
};

// The airdrop first (at most its cap), then the rest by the four pool weights; the rounding
// remainder goes to the storage pool, so the five shares always add up to the total.
PoolSplit scalePoolsProRata(const math::Int& total);

// Whether the pools were ever booked: one of the storage, retrieval, validator, foundation or
// airdrop remainders is positive.
bool rewardPoolsInstalled(const v1::RewardPools& pools);

}  // namespace korvel::storage
