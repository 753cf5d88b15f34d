/*
 * Books one deal's price in a single pass: the reward pools are read first, the payment services
 * then pay the beneficiaries and divide the miners' part, and the pools are written back once with
 * the additions.
 */
#include "x/storage/keeper/deals/deal_fee_booking.h"

#include <string>

#include "x/storage/types/amount.h"

namespace korvel::storage {

Result<DealFeeBooking> bookDealFee(const Keeper& keeper, const chain::Context& ctx,
                                   PaymentServices& payments, std::string_view intentId,
                                   const FeeShares& split, const math::Int& reserve) {
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  auto paidOut =
      payments.payFeeBeneficiaries(ctx, split.foundation, split.validator, split.retrieval);
  if (!paidOut) return fail(paidOut.error());
  auto shares = payments.minerShares(ctx, intentId, split.miners);
  if (!shares) return fail(shares.error());
  // With 4 unpaid and nothing invalid, a pool of 0 becomes 4.
  pools->set_storage_fee_pool(amountText(
      Amount(amountOf(pools->storage_fee_pool()).value() + paidOut->unpaid + shares->invalid)));
  // A renewal for a further term passes a zero reserve, which leaves the fund as it is and emits
  // no event.
  if (reserve.sign() > 0) {
    pools->set_permanent_fund_remaining(
        amountText(Amount(amountOf(pools->permanent_fund_remaining()).value() + reserve)));
    ctx.events().emit("korvel.storage.permanent_reserve",
                      {{"intent_id", std::string(intentId)}, {"amount_wei", reserve.toString()}});
  }
  if (auto w = keeper.SetRewardPools(ctx, *pools); !w) return fail(w.error());
  return DealFeeBooking{paidOut->total, std::move(*shares)};
}

}  // namespace korvel::storage
