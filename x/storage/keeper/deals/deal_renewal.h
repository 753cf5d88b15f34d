#pragma once
// The owner's extension of a paid deal: a further term, or a permanent deal (duration 0). The
// renewal is paid in full at once and divided like a finalization, the miners' part streamed to
// them over the added window; a deal whose term had run out counts as stored again.

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgRenewDealResponse> RenewDeal(const Keeper& keeper, const chain::Context& ctx,
                                           const v1::MsgRenewDeal& msg);
// The same handling, for the host application.
Result<v1::MsgRenewDealResponse> RenewDealAs(const Keeper& keeper, const chain::Context& ctx,
                                             const v1::MsgRenewDeal& msg);

}  // namespace korvel::storage
