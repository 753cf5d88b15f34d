/*
 * Ends a deal's unreleased miner fee in one of three ways: into vesting, to the sink, or split
 * between sink and user. Each way takes the remainder from the tranches, returns early when it is
 * zero and checks that the pool's pending release covers it before moving anything. It then lowers
 * the pool and miner counters, clears the tranches and emits an event. The intent is changed only
 * in memory, so the caller has to store it after success.
 */
#include "x/storage/keeper/payments/deal_settlement.h"

#include <functional>

#include "chain/address.h"
#include "chain/errors.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/vesting.h"
#include "x/storage/keeper/payments/deal_release.h"
#include "x/storage/keeper/payments/fee_split.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {

namespace {


// The pools, refused with 1119 when their pending release cannot cover the remainder.
Result<v1::RewardPools> poolsCovering(const Keeper& keeper, const chain::Context& ctx,
                                      const math::Int& remainder) {
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  const math::Int pending = amountIn(pools->pending_miner_release());
  // Equality is enough, since settling takes the counter down by exactly the remainder.
  if (pending < remainder) {
    return fail(chain::wrapf(ErrSolvencyMismatch, "pending_miner_release {} cannot settle {}",
                             pending.toString(), remainder.toString()));
  }
  return pools;
}

// The remainder comes from the tranche totals and the sum from the shares, two records of the same
// money; shares adding up to 350 against a booked 300 end here.
Error sharesMismatch(const math::Int& sum, const math::Int& remainder) {
  return chain::wrapf(ErrSolvencyMismatch,
                      "tranche shares {} do not add up to the booked remainder {}", sum.toString(),
                      remainder.toString());
}

// Calls fn with every share's positive unreleased part, in list order; their sum.
Result<math::Int> eachUnreleased(
    const v1::Intent& intent,
    const std::function<Result<void>(const std::string& miner, const math::Int& part)>& fn) {
  math::Int sum;
  for (const auto& tranche : intent.release_tranches()) {
    for (const auto& share : tranche.shares()) {
      // A share released beyond its amount is skipped and does not reduce the sum, matching the
      // floor that trancheRemaining puts under each tranche.
      const math::Int part = amountIn(share.share()) - amountIn(share.released());
      if (!part.isPositive()) continue;
      // The part is added only after fn succeeds; the first error ends the walk and is passed on.
      if (auto r = fn(share.miner_address(), part); !r) return fail(r.error());
      sum += part;
    }
  }
  return sum;
}

// Lowers each named miner's pending release by its unreleased part; the sum must be R.
Result<void> lowerMinersPending(const Keeper& keeper, const chain::Context& ctx,
                                const v1::Intent& intent, const math::Int& remainder) {
  // A miner without a record has no counter to lower, but its part still enters the sum, so it
  // causes no mismatch.
  auto sum = eachUnreleased(intent, [&](const std::string& miner, const math::Int& part) {
    return adjustMinerPendingRelease(keeper, ctx, miner, -part);
  });
  if (!sum) return fail(sum.error());
  if (*sum != remainder) return fail(sharesMismatch(*sum, remainder));
  return {};
}

// Needs poolsCovering to have passed, as the subtraction has no floor of its own. The pools are
// read afresh here, so that changes made to them since that check are kept.
Result<void> lowerPoolPending(const Keeper& keeper, const chain::Context& ctx,
                              const math::Int& remainder, const math::Int& toFeePool) {
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  pools->set_pending_miner_release(
      (amountIn(pools->pending_miner_release()) - remainder).toString());
  // Only the natural close passes a positive amount, for shares without a miner record. The other
  // endings pay the remainder out and pass zero.
  if (toFeePool.isPositive()) {
    pools->set_storage_fee_pool((amountIn(pools->storage_fee_pool()) + toFeePool).toString());
  }
  return keeper.SetRewardPools(ctx, *pools);
}

}  // namespace

// With 200 owed to a miner on record and 100 to one without, 200 go to vesting, 100 to the storage
// fee pool, and the pending release drops by 300. The result is the whole 300, orphaned part
// included.
Result<math::Int> settleDeferredMinerFeesAtClose(const Keeper& keeper, const chain::Context& ctx,
                                                 v1::Intent& intent) {
  const math::Int remainder = deferredMinerFeeRemaining(intent);
  if (!remainder.isPositive()) return math::Int();
  if (auto pools = poolsCovering(keeper, ctx, remainder); !pools) return fail(pools.error());
  math::Int toVesting;
  math::Int orphaned;
  auto sum =
      eachUnreleased(intent, [&](const std::string& miner, const math::Int& part) -> Result<void> {
        // There is no record to vest for, so the part is set aside. Returning success keeps the
        // walk going for the other shares.
        if (!keeper.GetMiner(ctx, miner)) {
          orphaned += part;
          return {};
        }
        if (auto r = accrueMiningReward(keeper, ctx, miner, part); !r) return r;
        if (auto r = adjustMinerPendingRelease(keeper, ctx, miner, -part); !r) return r;
        toVesting += part;
        return {};
      });
  if (!sum) return fail(sum.error());
  // Checked before the pool is lowered: otherwise the pending release would fall by an amount that
  // differs from what was vested and orphaned.
  if (toVesting + orphaned != remainder)
    return fail(sharesMismatch(toVesting + orphaned, remainder));
  if (auto r = lowerPoolPending(keeper, ctx, remainder, orphaned); !r) return fail(r.error());
  // With no tranches the remainder is zero, so a second call on this intent returns at the top and
  // pays nothing twice.
  intent.clear_release_tranches();
  ctx.events().emit("korvel.storage.miner_fee_settled_at_close",
                    {{"intent_id", intent.intent_id()},
                     {"to_vesting_wei", toVesting.toString()},
                     {"orphaned_to_fee_pool_wei", orphaned.toString()}});
  return remainder;
}

// Unlike the natural close, this does not ask whether a miner has a record: every unreleased part
// goes to the sink.
Result<math::Int> forfeitDeferredMinerFee(const Keeper& keeper, const chain::Context& ctx,
                                          v1::Intent& intent) {
  const math::Int remainder = deferredMinerFeeRemaining(intent);
  if (!remainder.isPositive()) return math::Int();
  if (auto pools = poolsCovering(keeper, ctx, remainder); !pools) return fail(pools.error());
  auto sink = feeSinkAddress();
  if (!sink) return fail(sink.error());
  // The full remainder leaves as one payment, which is why the pool is lowered next with nothing
  // for the fee pool.
  if (auto r = payOutInt(keeper, ctx, *sink, remainder); !r) return fail(r.error());
  if (auto r = lowerPoolPending(keeper, ctx, remainder, math::Int()); !r) return fail(r.error());
  if (auto r = lowerMinersPending(keeper, ctx, intent, remainder); !r) return fail(r.error());
  intent.clear_release_tranches();
  ctx.events().emit("korvel.storage.miner_fee_sunk", {{"intent_id", intent.intent_id()},
                                                      {"user", intent.user()},
                                                      {"sink", chain::accAddressToBech32(*sink)},
                                                      {"amount_wei", remainder.toString()}});
  return remainder;
}

// The refund is found by subtraction, so refund and fee add up to the remainder without rounding
// loss. With 1000 paid and 1000 bps the fee is 100: a remainder of 300 refunds 200, while a
// remainder of 50 cuts the fee to 50 and refunds 0.
PaymentServices::EarlyTermination earlyTerminationSplit(const math::Int& paidFee,
                                                        const math::Int& remainder, uint32_t bps) {
  if (!remainder.isPositive()) return {};
  const math::Int fee = math::min(bpsOf(paidFee, bps), remainder);
  return {remainder - fee, fee};
}

Result<PaymentServices::EarlyTermination> refundEarlyTerminationFee(const Keeper& keeper,
                                                                    const chain::Context& ctx,
                                                                    v1::Intent& intent,
                                                                    uint32_t bps) {
  const math::Int remainder = deferredMinerFeeRemaining(intent);
  if (!remainder.isPositive()) return PaymentServices::EarlyTermination{};
  const math::Int paidFee = amountIn(intent.paid_fee());
  // The fee is based on the full price paid, so it does not shrink as more is released, until the
  // remainder caps it.
  const PaymentServices::EarlyTermination split = earlyTerminationSplit(paidFee, remainder, bps);
  if (auto pools = poolsCovering(keeper, ctx, remainder); !pools) return fail(pools.error());
  auto sink = feeSinkAddress();
  if (!sink) return fail(sink.error());
  // Both addresses are resolved before the first payout, so a user text that does not parse moves
  // no money.
  auto user = chain::accAddressFromBech32(intent.user());
  if (!user) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid intent user: {}", user.error().text()));
  }
  // The two payouts together equal the remainder, the same amount taken off the pending release
  // below.
  if (auto r = payOutInt(keeper, ctx, *sink, split.fee); !r) return fail(r.error());
  if (auto r = payOutInt(keeper, ctx, *user, split.refund); !r) return fail(r.error());
  if (auto r = lowerPoolPending(keeper, ctx, remainder, math::Int()); !r) return fail(r.error());
  if (auto r = lowerMinersPending(keeper, ctx, intent, remainder); !r) return fail(r.error());
  intent.clear_release_tranches();
  // Added to earlier refunds rather than replacing them, so the field stays a running total for
  // the deal.
  intent.set_refunded_fee((amountIn(intent.refunded_fee()) + split.refund).toString());
  ctx.events().emit("korvel.storage.early_termination_refund",
                    {{"intent_id", intent.intent_id()},
                     {"user", intent.user()},
                     {"refunded_wei", split.refund.toString()},
                     {"early_termination_fee_wei", split.fee.toString()},
                     {"remaining_deferred_wei", remainder.toString()},
                     {"paid_fee_wei", paidFee.toString()}});
  return split;
}

}  // namespace korvel::storage
