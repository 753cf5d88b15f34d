#pragma once
// How a deal's unreleased deferred miner fee ends with the deal: at its natural close into the
// miners' vesting, forfeited to the burn sink, or on early termination split into a fee to the
// burn sink and a refund to the user. Each empties the intent's tranches (the caller stores it)
// and lowers the pending-release counters by exactly what was unreleased.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/services.h"

namespace korvel::storage {

Result<math::Int> settleDeferredMinerFeesAtClose(const Keeper& keeper, const chain::Context& ctx,
                                                 v1::Intent& intent);
Result<math::Int> forfeitDeferredMinerFee(const Keeper& keeper, const chain::Context& ctx,
                                          v1::Intent& intent);

// The fee is bps of what the user paid for the whole deal, never more than the remainder; the
// refund is the rest of the remainder.
PaymentServices::EarlyTermination earlyTerminationSplit(const math::Int& paidFee,
                                                        const math::Int& remainder, uint32_t bps);
Result<PaymentServices::EarlyTermination> refundEarlyTerminationFee(const Keeper& keeper,
                                                                    const chain::Context& ctx,
                                                                    v1::Intent& intent,
                                                                    uint32_t bps);

}  // namespace korvel::storage
