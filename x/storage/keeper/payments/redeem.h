#pragma once
// The stake-redemption queue: a miner that left with stake waits out its cooldown in status
// "exiting"; once its entry falls due the stake is paid back and the miner becomes "exited".

#include <cstdint>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Files the entry; it checks nothing.
Result<void> indexMinerRedeem(const Keeper& keeper, const chain::Context& ctx, int64_t redeemAt,
                              std::string_view miner);

// The end-block step: redeems the due entries, at most limit (0 or less: 128); how many paid.
Result<int64_t> SweepMinerRedemptions(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                                      int64_t limit);

// One entry: pays the stake back when the miner is "exiting" and the entry is at or after its
// redeem time; whether it did.
Result<bool> redeemMinerStake(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view miner, int64_t entryTime);

}  // namespace korvel::storage
