/*
 * Ends an unfinalized intent at its owner's request, or answers with the recorded amounts if the
 * intent is already paid. The owner check comes first and the status then picks the path, so a
 * finalized deal returns before any fee is charged or state written. For an unfinalized one the
 * order is service fee, closing with refund, forfeiting the deferred fee, saving and then the
 * event.
 */
#include "x/storage/keeper/deals/intent_settlement.h"

#include <string>

#include "chain/errors.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/deals/intent_cancellation.h"
#include "x/storage/keeper/deals/owned_intent.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<v1::MsgSettleIntentResponse> SettleIntent(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgSettleIntent& msg) {
  auto owned = ownedIntent(keeper, ctx, msg.signer(), msg.intent_id());
  if (!owned) return fail(owned.error());
  v1::Intent& intent = owned->intent;
  v1::MsgSettleIntentResponse out;
  out.set_intent_id(intent.intent_id());
  if (intent.status() == kIntentFinalized) {
    // A paid deal has nothing left to settle: report only, charge nothing.
    out.set_status(std::string(kIntentFinalized));
    out.set_refunded_fee(amountText(amountOf(intent.refunded_fee())));
    out.set_paid_fee(amountText(amountOf(intent.paid_fee())));
    return out;
  }
  // Covers the other ended states: a terminated, expired or already settled intent is refused, so
  // it cannot be refunded twice.
  if (!isUnfinalized(intent.status())) {
    return fail(
        chain::wrapf(ErrInvalidIntentState, "intent status {} cannot be settled", intent.status()));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // The fee is taken before the refund is paid, so the user must be able to pay it without
  // counting on that refund.
  if (auto r =
          keeper.chargeServiceFee(ctx, owned->signer, amountOf(params->service_fees().settle()));
      !r) {
    return fail(r.error());
  }
  // The true flag selects the voluntary rate; the expiry sweep passes false here.
  auto closed = closeUnfinalizedIntent(keeper, ctx, intent, true);
  if (!closed) return fail(closed.error());
  auto payments = keeper.payments();
  if (!payments) return fail(payments.error());
  if (auto f = (*payments)->forfeitDeferredMinerFee(ctx, intent); !f) return fail(f.error());
  intent.set_status(std::string(kIntentSettled));
  intent.set_storage_status(std::string(kStorageDeleted));
  if (auto w = keeper.SetIntent(ctx, intent); !w) return fail(w.error());

  ctx.events().emit("korvel.storage.settle_intent", {{"intent_id", intent.intent_id()},
                                                     {"user", msg.signer()},
                                                     {"refunded_fee", closed->refund.toString()}});
  // The paid fee is left unset on this path; only the report for a finalized deal fills it.
  out.set_status(std::string(kIntentSettled));
  out.set_refunded_fee(closed->refund.toString());
  return out;
}

// Forwards unchanged, so the owner check and the service fee apply here too.
Result<v1::MsgSettleIntentResponse> SettleIntentAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgSettleIntent& msg) {
  return SettleIntent(keeper, ctx, msg);
}

}  // namespace korvel::storage
