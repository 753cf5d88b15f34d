#pragma once
// The owner's closing of an upload: once the receipts cover the intent on serving miners, the
// deal is priced again, the overpayment refunded, the price split between the beneficiaries and
// the miners (whose part streams to them over the term) and the intent becomes a paid deal.

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgFinalizeDealResponse> FinalizeDeal(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgFinalizeDeal& msg);
// The same handling, for the host application.
Result<v1::MsgFinalizeDealResponse> FinalizeDealAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgFinalizeDeal& msg);

}  // namespace korvel::storage
