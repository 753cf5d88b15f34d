#pragma once
// The two fund messages: a deal's owner adds coins to the pooled permanent fund, and the module
// authority reimburses a relayer out of the fee pool.

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgPermanentFundTopUpResponse> PermanentFundTopUp(const Keeper& keeper,
                                                             const chain::Context& ctx,
                                                             const v1::MsgPermanentFundTopUp& msg);
Result<v1::MsgPermanentFundTopUpResponse> PermanentFundTopUpAs(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgPermanentFundTopUp& msg);

Result<v1::MsgReimburseRelayerResponse> ReimburseRelayer(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgReimburseRelayer& msg);
Result<v1::MsgReimburseRelayerResponse> ReimburseRelayerAs(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           const v1::MsgReimburseRelayer& msg);

}  // namespace korvel::storage
