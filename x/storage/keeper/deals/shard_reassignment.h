#pragma once
// The owner's re-placement of an uploading intent's slots that hold no receipt yet: a slot
// keeps its miner while that miner is still a candidate within the per-segment rules, the others
// move to miners picked deterministically from the placement candidates. Reservations follow.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The most slots of one segment a candidate may hold: the parity count, widened to an even
// share of the segment when fewer than 3 candidates are usable.
int64_t reassignmentCap(int64_t data, int64_t parity, int64_t candidates, int64_t live);

Result<v1::MsgReassignShardsResponse> ReassignShards(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgReassignShards& msg);
// The same handling, for the host application.
Result<v1::MsgReassignShardsResponse> ReassignShardsAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgReassignShards& msg);

}  // namespace korvel::storage
