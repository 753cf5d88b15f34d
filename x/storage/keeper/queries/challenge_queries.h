#pragma once
// Reads of proof-of-storage state: challenges by epoch, miner or all, and the open epoch.

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The epoch's challenges (of one miner when both are given), else the miner's, else all, in
// challenge-id order; only_open drops the expired ones. No limit.
Result<v1::QueryChallengesResponse> QueryChallenges(const Keeper& keeper, const chain::Context& ctx,
                                                    const v1::QueryChallengesRequest& req);
// The open epoch; an empty record before the first one.
Result<v1::QueryEpochResponse> QueryEpoch(const Keeper& keeper, const chain::Context& ctx,
                                          const v1::QueryEpochRequest& req);

}  // namespace korvel::storage
