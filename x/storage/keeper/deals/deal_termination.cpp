/*
 * Ends a deal at its owner's request, whether or not it was finalized. After the owner and state
 * checks and the service fee, the intent's status picks how money is settled: an unfinalized
 * intent is closed, a finalized one gets its early termination refund. Both paths yield a refund
 * and a fee, which are reported in the event and, for the refund, in the response. The intent is
 * then queued for purging, marked terminated and deleted, and stored.
 */
#include "x/storage/keeper/deals/deal_termination.h"

#include <string>

#include "chain/errors.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/deals/intent_cancellation.h"
#include "x/storage/keeper/deals/owned_intent.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<v1::MsgTerminateDealResponse> TerminateDeal(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgTerminateDeal& msg) {
  auto owned = ownedIntent(keeper, ctx, msg.signer(), msg.intent_id());
  if (!owned) return fail(owned.error());
  const Bytes& signer = owned->signer;
  v1::Intent& intent = owned->intent;
  // Stops a second termination from settling the same deal twice. An expired deal is not refused
  // here.
  if (intent.storage_status() == kStorageDeleted ||
      intent.storage_status() == kStorageTerminating) {
    return fail(chain::wrapf(ErrInvalidIntentState, "intent already {}", intent.storage_status()));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  if (auto r = keeper.chargeServiceFee(ctx, signer, amountOf(params->service_fees().terminate()));
      !r) {
    return fail(r.error());
  }

  // Both stay zero for an intent that is neither unfinalized nor finalized; it is still queued and
  // marked below.
  math::Int refund;
  math::Int fee;
  if (isUnfinalized(intent.status())) {
    auto closed = closeUnfinalizedIntent(keeper, ctx, intent, true);
    if (!closed) return fail(closed.error());
    refund = closed->refund;
    fee = closed->fee;
  } else if (intent.status() == kIntentFinalized) {
    auto payments = keeper.payments();
    if (!payments) return fail(payments.error());
    auto early =
        (*payments)->refundEarlyTerminationFee(ctx, intent, params->early_termination_fee_bps());
    if (!early) return fail(early.error());
    refund = early->refund;
    fee = early->fee;
  }
  EnqueueIntentPurge(keeper, ctx, intent.intent_id());

  const int64_t now = ctx.blockTimeUnix();
  // The old status chose the branch above and was passed on with the intent, so it may be
  // overwritten only now.
  intent.set_status(std::string(kIntentTerminated));
  intent.set_storage_status(std::string(kStorageDeleted));
  intent.set_access_reason(std::string(kReasonOwnerDeleted));
  intent.set_terminated_at_unix(now);
  // Nothing stays locked on a terminated intent, whichever branch settled it.
  intent.set_locked_fee(amountText(Amount(math::Int())));
  if (auto w = keeper.SetIntent(ctx, intent); !w) return fail(w.error());

  // Emitted after the store, so a failed write announces neither the purge nor the termination.
  ctx.events().emit("korvel.storage.purge_queued", {{"intent_id", intent.intent_id()}});
  ctx.events().emit("korvel.storage.terminate_deal", {{"intent_id", intent.intent_id()},
                                                      {"user", msg.signer()},
                                                      {"refunded_fee", refund.toString()},
                                                      {"cancellation_fee", fee.toString()}});
  v1::MsgTerminateDealResponse out;
  out.set_intent_id(intent.intent_id());
  out.set_status(std::string(kIntentTerminated));
  out.set_storage_status(std::string(kStorageDeleted));
  // Passed on as the intent holds it: this method sets the access reason but not the access
  // status.
  out.set_access_status(intent.access_status());
  out.set_refunded_fee(refund.toString());
  out.set_terminated_at_unix(now);
  return out;
}

Result<v1::MsgTerminateDealResponse> TerminateDealAs(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgTerminateDeal& msg) {
  return TerminateDeal(keeper, ctx, msg);
}

}  // namespace korvel::storage
