/*
 * Answers miner reads by copying keeper records into response messages. The single lookup turns a
 * missing result into a bare not-found error, while the listing can't fail and may be empty.
 */
#include "x/storage/keeper/queries/miner_queries.h"

#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<v1::QueryMinerResponse> QueryMiner(const Keeper& keeper, const chain::Context& ctx,
                                          const v1::QueryMinerRequest& req) {
  auto miner = keeper.GetMiner(ctx, req.miner_address());
  if (!miner) return fail(ErrMinerNotFound);
  v1::QueryMinerResponse resp;
  *resp.mutable_miner() = std::move(*miner);
  return resp;
}

Result<v1::QueryMinersResponse> QueryMiners(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::QueryMinersRequest&) {
  v1::QueryMinersResponse resp;
  // The callback returns false throughout, so nothing cuts the walk short.
  keeper.IterateMiners(ctx, [&](const v1::Miner& m) {
    *resp.add_miners() = m;
    return false;
  });
  return resp;
}

}  // namespace korvel::storage
