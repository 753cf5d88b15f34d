#pragma once
// The module-wide singletons: the effective parameters and the reward pools.

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The parameters as GetParams gives them (defaults when none are stored).
Result<v1::QueryParamsResponse> QueryParams(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::QueryParamsRequest& req);
// All amounts zero when no pools record is stored; one that does not decode is the error.
Result<v1::QueryRewardPoolsResponse> QueryRewardPools(const Keeper& keeper,
                                                      const chain::Context& ctx,
                                                      const v1::QueryRewardPoolsRequest& req);

}  // namespace korvel::storage
