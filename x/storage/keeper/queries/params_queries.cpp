/*
 * Serves the parameters and the reward pools, each a single record read through the keeper and
 * moved into its response. Neither request carries anything the handlers use.
 */
#include "x/storage/keeper/queries/params_queries.h"

namespace korvel::storage {

Result<v1::QueryParamsResponse> QueryParams(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::QueryParamsRequest&) {
  auto params = keeper.GetParams(ctx);
  // A keeper error is handed on unchanged, so callers see its original code and text.
  if (!params) return fail(params.error());
  v1::QueryParamsResponse resp;
  *resp.mutable_params() = std::move(*params);
  return resp;
}

Result<v1::QueryRewardPoolsResponse> QueryRewardPools(const Keeper& keeper,
                                                      const chain::Context& ctx,
                                                      const v1::QueryRewardPoolsRequest&) {
  auto pools = keeper.GetRewardPools(ctx);
  // Absent pools don't come through here; an undecodable record does, and must not pass for empty
  // pools.
  if (!pools) return fail(pools.error());
  v1::QueryRewardPoolsResponse resp;
  *resp.mutable_pools() = std::move(*pools);
  return resp;
}

}  // namespace korvel::storage
