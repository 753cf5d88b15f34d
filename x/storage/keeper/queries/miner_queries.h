#pragma once
// Reads of miners: one by its stored address, and all of them.

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The address is the key as given: only the stored (bech32) form finds the miner. Absent or
// undecodable: the bare 1106 "miner not found".
Result<v1::QueryMinerResponse> QueryMiner(const Keeper& keeper, const chain::Context& ctx,
                                          const v1::QueryMinerRequest& req);
// Every miner that decodes, in address order; no limit.
Result<v1::QueryMinersResponse> QueryMiners(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::QueryMinersRequest& req);

}  // namespace korvel::storage
