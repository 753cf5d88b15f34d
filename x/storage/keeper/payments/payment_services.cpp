/*
 * Passes each payment call of the service interface on to the free function of the same name,
 * adding the keeper held by reference. The class has no other state, so the order of calls and the
 * storing of changed records are matters for the callers and the free functions. The storage::
 * prefix is needed in every body: inside a member function the bare name would find the member
 * itself and hide the free function.
 */
#include "x/storage/keeper/payments/payment_services.h"

#include "x/storage/keeper/payments/deal_release.h"
#include "x/storage/keeper/payments/deal_settlement.h"
#include "x/storage/keeper/payments/fee_split.h"
#include "x/storage/keeper/payments/permanent_fund.h"
#include "x/storage/keeper/payments/redeem.h"
#include "x/storage/keeper/payments/solvency.h"

namespace korvel::storage {

Result<int64_t> DealPaymentServices::SweepMinerRedemptions(const chain::Context& ctx, int64_t now,
                                                           int64_t limit) {
  return storage::SweepMinerRedemptions(keeper_, ctx, now, limit);
}

Result<void> DealPaymentServices::indexMinerRedeem(const chain::Context& ctx, int64_t redeemAt,
                                                   std::string_view miner) {
  return storage::indexMinerRedeem(keeper_, ctx, redeemAt, miner);
}

Result<void> DealPaymentServices::SweepPermanentSubsidies(const chain::Context& ctx, int64_t now) {
  return storage::SweepPermanentSubsidies(keeper_, ctx, now);
}

Result<math::Int> DealPaymentServices::releaseDeferredMinerFees(const chain::Context& ctx,
                                                                int64_t now) {
  return storage::releaseDeferredMinerFees(keeper_, ctx, now);
}

Result<void> DealPaymentServices::CheckSolvencyIfDue(const chain::Context& ctx) {
  return storage::CheckSolvencyIfDue(keeper_, ctx);
}

Result<math::Int> DealPaymentServices::settleDeferredMinerFeesAtClose(const chain::Context& ctx,
                                                                      v1::Intent& intent) {
  return storage::settleDeferredMinerFeesAtClose(keeper_, ctx, intent);
}

Result<math::Int> DealPaymentServices::forfeitDeferredMinerFee(const chain::Context& ctx,
                                                               v1::Intent& intent) {
  return storage::forfeitDeferredMinerFee(keeper_, ctx, intent);
}

// The result type is qualified here, unlike in the class, because a leading return type is looked
// up before the class scope is entered.
Result<PaymentServices::EarlyTermination> DealPaymentServices::refundEarlyTerminationFee(
    const chain::Context& ctx, v1::Intent& intent, uint32_t feeBps) {
  return storage::refundEarlyTerminationFee(keeper_, ctx, intent, feeBps);
}

Result<PaymentServices::BeneficiaryPayout> DealPaymentServices::payFeeBeneficiaries(
    const chain::Context& ctx, const math::Int& foundation, const math::Int& validator,
    const math::Int& retrieval) {
  return storage::payFeeBeneficiaries(keeper_, ctx, foundation, validator, retrieval);
}

// A caller has to look at the result's shared flag before it books anything: the permanent subsidy
// pays nothing when it is false, and otherwise moves the invalid part to the storage fee pool.
Result<PaymentServices::MinerShareSplit> DealPaymentServices::minerShares(const chain::Context& ctx,
                                                                          std::string_view intentId,
                                                                          const math::Int& amount) {
  return storage::minerShares(keeper_, ctx, intentId, amount);
}

// The shares are booked on the intent object passed in, so the caller stores the intent
// afterwards, as payPermanentSubsidyWindow does with SetIntent.
Result<math::Int> DealPaymentServices::deferMinerFee(
    const chain::Context& ctx, v1::Intent& intent, int64_t start, int64_t end,
    const std::map<std::string, math::Int>& shares) {
  return storage::deferMinerFee(keeper_, ctx, intent, start, end, shares);
}

// The interface takes the time before the intent, the free function after it. That function
// returns nothing, so this call reports success in every case, also when the deal is not permanent
// and nothing was filed.
Result<void> DealPaymentServices::ArmPermanentSubsidy(const chain::Context& ctx, int64_t now,
                                                      const v1::Intent& intent) {
  storage::ArmPermanentSubsidy(keeper_, ctx, intent, now);
  return {};
}

}  // namespace korvel::storage
