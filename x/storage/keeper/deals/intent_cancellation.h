#pragma once
// Closing an intent that never became a deal: its reservations are released, the miners that
// already hold its shards share a cancellation fee, the rest of the escrow goes back and its
// data is queued for purging.

#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr std::string_view kCancellationFeeMinerPool = "cancellation_fee_miner";

struct IntentClosure {
  math::Int refund;
  math::Int fee;
};

// Nothing, with zero amounts, unless the intent is unfinalized. Changes the record's fee fields
// only; the caller sets the status and writes it.
Result<IntentClosure> closeUnfinalizedIntent(const Keeper& keeper, const chain::Context& ctx,
                                             v1::Intent& intent, bool voluntary);

// Splits the fee among the receipt holders by their receipt counts, addresses in ascending
// order, the last taking the remainder. A share that cannot be delivered goes to the storage
// fee pool.
Result<void> payCancellationCompensation(const Keeper& keeper, const chain::Context& ctx,
                                         const std::vector<v1::MinerReceipt>& receipts,
                                         const math::Int& fee);

}  // namespace korvel::storage
