#pragma once
// MsgUpdateParams: the module's authority replaces the parameter set with a normalised, valid
// one; the running miner totals are rebuilt under it.

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgUpdateParamsResponse> UpdateParams(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgUpdateParams& msg);
// The same handling, for the host application.
Result<v1::MsgUpdateParamsResponse> UpdateParamsAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgUpdateParams& msg);

}  // namespace korvel::storage
