#pragma once
// Reads of intents: one by id, an owner's, a file root's, all of them (bounded), and the three
// chain-wide counters.

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Absent or undecodable: the bare 1102 "intent not found".
Result<v1::QueryIntentResponse> QueryIntent(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::QueryIntentRequest& req);
// With a user: every intent filed under that exact text. Without: every intent, refused with
// 1101 once more than the scan limit exist.
Result<v1::QueryUserIntentsResponse> QueryUserIntents(const Keeper& keeper,
                                                      const chain::Context& ctx,
                                                      const v1::QueryUserIntentsRequest& req);
// Ids the root index names whose record no longer loads are left out.
Result<v1::QueryIntentsByRootResponse> QueryIntentsByRoot(const Keeper& keeper,
                                                          const chain::Context& ctx,
                                                          const v1::QueryIntentsByRootRequest& req);
// Counts every intent record through its header; never fails.
Result<v1::QueryChainStatsResponse> QueryChainStats(const Keeper& keeper, const chain::Context& ctx,
                                                    const v1::QueryChainStatsRequest& req);

}  // namespace korvel::storage
