#pragma once
// The owner's ending of a deal at any stage: an unfinished upload is cancelled at the voluntary
// rate, a paid deal gets back the unreleased part of its miners' fee less the early-termination
// fee; either way the intent ends "terminated" / "deleted" and is queued for purging.

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgTerminateDealResponse> TerminateDeal(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgTerminateDeal& msg);
// The same handling, for the host application.
Result<v1::MsgTerminateDealResponse> TerminateDealAs(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgTerminateDeal& msg);

}  // namespace korvel::storage
