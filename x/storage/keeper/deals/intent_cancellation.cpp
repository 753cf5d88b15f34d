/*
 * Closes an unfinalized intent and divides its escrow. closeUnfinalizedIntent releases the
 * reservations, gathers the receipts, works out the fee, has payCancellationCompensation share it
 * among the miners, and sends what is left to the user or to the upload session that paid. The
 * amounts end up in the caller's intent, which is not stored here, so the caller must write it for
 * the settlement to be recorded.
 */
#include "x/storage/keeper/deals/intent_cancellation.h"

#include <map>
#include <optional>
#include <string>

#include "chain/address.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {

Result<void> payCancellationCompensation(const Keeper& keeper, const chain::Context& ctx,
                                         const std::vector<v1::MinerReceipt>& receipts,
                                         const math::Int& fee) {
  // With no fee or no receipts nothing is paid; this also keeps the division by the receipt total
  // below from seeing zero.
  if (fee.sign() <= 0 || receipts.empty()) return {};
  // std::map keeps the addresses in ascending byte order.
  std::map<std::string, int64_t> counts;
  for (const auto& r : receipts) ++counts[r.miner_address()];
  auto emission = keeper.emission();
  if (!emission) return fail(emission.error());
  const math::Int total(static_cast<int64_t>(receipts.size()));
  math::Int paid;
  math::Int undelivered;
  size_t n = 0;
  for (const auto& [address, count] : counts) {
    ++n;
    // Shares round down and the last address takes what is left, so they add up to the fee
    // exactly. For a fee of 100 and counts 3, 2 and 1 the shares are 50, 33 and 100 - 83 = 17.
    const math::Int share = n == counts.size() ? fee - paid : fee * math::Int(count) / total;
    // Counted whether or not the payment succeeds; otherwise the last address would also collect
    // the shares that failed before it.
    paid = paid + share;
    // A small fee can round to nothing: a fee of 1 over two single receipts gives the first
    // address 0 and the last one 1.
    if (share.sign() <= 0) continue;
    auto bytes = chain::accAddressFromBech32(address);
    if (!bytes) {
      undelivered = undelivered + share;
      continue;
    }
    // A failed payment is not an error for the whole closure. The share is set aside for the pool
    // and the other miners are still paid.
    if (auto r = (*emission)->payOutInt(ctx, *bytes, share); !r) {
      undelivered = undelivered + share;
      continue;
    }
    (*emission)->emitRelease(ctx, kCancellationFeeMinerPool, address, share);
  }
  // The pools are read and written only when some share could not be delivered.
  if (undelivered.sign() <= 0) return {};
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  pools->set_storage_fee_pool(
      amountText(Amount(amountOf(pools->storage_fee_pool()).value() + undelivered)));
  return keeper.SetRewardPools(ctx, *pools);
}

Result<IntentClosure> closeUnfinalizedIntent(const Keeper& keeper, const chain::Context& ctx,
                                             v1::Intent& intent, bool voluntary) {
  if (!isUnfinalized(intent.status())) return IntentClosure{};
  if (auto r = keeper.releaseIntentReservations(ctx, intent); !r) return fail(r.error());
  std::vector<v1::MinerReceipt> receipts;
  if (auto r = keeper.IterateIntentReceipts(ctx, intent.intent_id(),
                                            [&](const v1::MinerReceipt& rc) {
                                              receipts.push_back(rc);
                                              // Returning false lets the iteration go on, so every
                                              // receipt is collected.
                                              return false;
                                            });
      !r) {
    return fail(r.error());
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const bool hasSession = !intent.session_id().empty();
  SessionServices* sessions = nullptr;
  std::optional<v1::UploadSession> session;
  if (hasSession) {
    auto s = keeper.sessions();
    if (!s) return fail(s.error());
    sessions = *s;
    // The result may be empty; the closure then carries on with a zero fee snapshot instead of
    // failing.
    session = sessions->GetUploadSession(ctx, intent.session_id());
  }

  const math::Int locked = amountOf(intent.locked_fee()).value();
  math::Int fee;
  // Without receipts no miner has anything to be paid for, so the fee stays zero and the whole
  // escrow is refunded.
  if (!receipts.empty()) {
    if (hasSession) {
      // A session that cannot be found reads as all zeros.
      const v1::UploadSessionFeeSnapshot snapshot =
          session ? session->fee_snapshot() : v1::UploadSessionFeeSnapshot{};
      const uint32_t bps =
          voluntary ? snapshot.voluntary_cancellation_fee_bps() : snapshot.cancellation_fee_bps();
      // A session intent is charged at the rates stored in its session, so later parameter changes
      // don't affect it.
      fee = CancellationFeeAt(snapshot, locked, bps);
    } else {
      const uint32_t bps =
          voluntary ? params->voluntary_cancellation_fee_bps() : params->cancellation_fee_bps();
      fee = CancellationFeeAt(*params, locked, bps);
    }
  }
  if (auto r = payCancellationCompensation(keeper, ctx, receipts, fee); !r) return fail(r.error());
  EnqueueIntentPurge(keeper, ctx, intent.intent_id());

  math::Int refund;
  // When the fee takes the whole escrow there is no refund, and refunded_fee is left as it was.
  if (locked > fee) {
    refund = locked - fee;
    if (hasSession) {
      // The session paid the escrow, so the refund raises its balance and not that of the user's
      // account.
      if (auto r = sessions->creditUploadSessionFee(ctx, intent.session_id(), refund); !r) {
        return fail(r.error());
      }
    } else {
      auto user = chain::accAddressFromBech32(intent.user());
      // Unlike a miner's share, a refund that cannot be delivered fails the closure.
      if (!user)
        return fail(chain::wrapf(ErrInvalidRequest, "invalid intent user: {}", intent.user()));
      auto emission = keeper.emission();
      if (!emission) return fail(emission.error());
      if (auto r = (*emission)->payOutInt(ctx, *user, refund); !r) return fail(r.error());
    }
    intent.set_refunded_fee(amountText(Amount(amountOf(intent.refunded_fee()).value() + refund)));
  }
  if (hasSession) {
    // The reserve drawn at creation goes back separately. It is counted neither in refunded_fee
    // nor in the returned refund.
    const math::Int reserve = amountOf(intent.service_reserve()).value();
    if (reserve.sign() > 0) {
      if (auto r = sessions->creditUploadSessionFee(ctx, intent.session_id(), reserve); !r) {
        return fail(r.error());
      }
      intent.set_service_reserve(amountText(Amount(math::Int())));
    }
    // Settling comes after both credits and runs even when there was nothing to credit.
    if (auto r = sessions->sessionIntentSettled(ctx, intent.session_id()); !r) {
      return fail(r.error());
    }
  }
  // Clearing the escrow on the record keeps the same amount from being divided again.
  intent.set_locked_fee(amountText(Amount(math::Int())));
  intent.set_paid_fee(amountText(Amount(amountOf(intent.paid_fee()).value() + fee)));
  return IntentClosure{refund, fee};
}

}  // namespace korvel::storage
