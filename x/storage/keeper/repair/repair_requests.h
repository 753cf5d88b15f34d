#pragma once
// How repair tasks come to be: a manual request by the slot's owner or holder, and the automatic
// task that enough storage-proof timeouts of one slot open.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// An "open" task without reward for a committed slot, by the intent's owner or the slot's miner.
Result<v1::MsgRequestRepairResponse> RequestRepair(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgRequestRepair& msg);
// The same handling, for the host application.
Result<v1::MsgRequestRepairResponse> RequestRepairAs(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgRequestRepair& msg);

// Counts one more timeout of the challenge's slot (0x39); the new count.
uint64_t recordShardTimeout(const Keeper& keeper, const chain::Context& ctx,
                            const v1::Challenge& challenge);

// After an unanswered storage challenge: counts it and, once the slot reached the minimum and
// its deal still counts for rewards, opens a "proof_timeout" task unless a paying one is live.
Result<void> maybeScheduleRepair(const Keeper& keeper, const chain::Context& ctx,
                                 const v1::Challenge& challenge, int64_t now);

}  // namespace korvel::storage
