#pragma once
// How a deal's price is booked once it is paid, by finalization and by renewal alike: the
// beneficiaries are paid their parts, the miners' part is divided by receipts, what cannot be
// delivered and a permanent deal's reserve are counted in the reward pools.

#include <string_view>

#include "chain/context.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {

struct DealFeeBooking {
  math::Int beneficiaries;  // what the beneficiaries were paid
  PaymentServices::MinerShareSplit miners;
};

// Pays the split's beneficiary parts, shares its miners' part over the intent's receipts, adds
// the undelivered parts to storage_fee_pool and a positive reserve to permanent_fund_remaining
// (announcing it with "korvel.storage.permanent_reserve"), and stores the pools. The miners'
// shares are left for the caller to defer, or to give back when nothing was shared.
Result<DealFeeBooking> bookDealFee(const Keeper& keeper, const chain::Context& ctx,
                                   PaymentServices& payments, std::string_view intentId,
                                   const FeeShares& split, const math::Int& reserve);

}  // namespace korvel::storage
