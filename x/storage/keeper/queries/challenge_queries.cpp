/*
 * Answers challenge and epoch reads from the keeper's store. QueryChallenges picks the narrowest
 * walk the request allows, epoch first, then miner, then everything, and one shared callback
 * filters and copies what the walk yields. QueryEpoch wraps the current epoch state and has no
 * failure path.
 */
#include "x/storage/keeper/queries/challenge_queries.h"

#include "x/storage/keeper/supervision/challenge_records.h"

namespace korvel::storage {

Result<v1::QueryChallengesResponse> QueryChallenges(const Keeper& keeper, const chain::Context& ctx,
                                                    const v1::QueryChallengesRequest& req) {
  v1::QueryChallengesResponse resp;
  auto keep = [&](const v1::Challenge& c) {
    // Openness rests on the expired flag alone; neither the deadline nor a stored proof is
    // consulted.
    if (req.only_open() && c.expired()) return false;
    *resp.add_challenges() = c;
    // False keeps the walk going, so a filtered-out challenge is skipped rather than ending the
    // scan.
    return false;
  };
  Result<void> walk;
  if (!req.epoch_id().empty()) {
    walk = keeper.IterateChallengesByEpoch(ctx, req.epoch_id(), [&](const v1::Challenge& c) {
      // The epoch walk knows nothing of miners, so the second filter is applied here, before keep.
      if (!req.miner_address().empty() && c.miner_address() != req.miner_address()) return false;
      return keep(c);
    });
  } else if (!req.miner_address().empty()) {
    walk = keeper.IterateChallengesByMiner(ctx, req.miner_address(), keep);
  } else {
    // This walk reports no error, so walk keeps its default success value and passes the check
    // below.
    keeper.IterateChallenges(ctx, keep);
  }
  if (!walk) return fail(walk.error());
  return resp;
}

Result<v1::QueryEpochResponse> QueryEpoch(const Keeper& keeper, const chain::Context& ctx,
                                          const v1::QueryEpochRequest&) {
  v1::QueryEpochResponse resp;
  *resp.mutable_epoch() = GetEpochState(keeper, ctx);
  return resp;
}

}  // namespace korvel::storage
