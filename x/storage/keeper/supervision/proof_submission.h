#pragma once
// A miner's answer to a storage challenge or a retrieval probe: checked against the challenge
// with the shared proof rule, recorded, and counted on the miner; the challenge closes.

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgSubmitProofResponse> SubmitProof(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::MsgSubmitProof& msg);
// The exported twin the host calls; the same handler.
Result<v1::MsgSubmitProofResponse> SubmitProofAs(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgSubmitProof& msg);

// A degraded miner's run of proofs is long enough (degraded_recovery_proofs, 0 counting as 1)
// and, once it has been slashed, its stake is back at the serving floor.
bool minerProofRecovered(const v1::Miner& miner, const v1::Params& params);

}  // namespace korvel::storage
