#pragma once
// The owner giving up an intent that never became a deal: it is cancelled at the voluntary
// rate, any deferred miners' fee is forfeited and it ends "settled" / "deleted". For a paid
// deal the message only reports what was paid and refunded.

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgSettleIntentResponse> SettleIntent(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgSettleIntent& msg);
// The same handling, for the host application.
Result<v1::MsgSettleIntentResponse> SettleIntentAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgSettleIntent& msg);

}  // namespace korvel::storage
