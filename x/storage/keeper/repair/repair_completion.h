#pragma once
// Completing a claimed repair task: the repaired shard's identity, the possession proof of the
// drawn leaf, the new committed receipt for the repairer, and the payment (the storage pool for
// repairs, the drain escrow for hand-overs).

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgCompleteRepairResponse> CompleteRepair(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgCompleteRepair& msg);
// The same handling, for the host application.
Result<v1::MsgCompleteRepairResponse> CompleteRepairAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgCompleteRepair& msg);

// The leaf at the task's drawn index, of the right length, under the task's (else the
// message's) shard hash, with at most 20 path entries.
Result<void> verifyRepairPossession(const v1::RepairTask& task, const v1::MsgCompleteRepair& msg);

}  // namespace korvel::storage
