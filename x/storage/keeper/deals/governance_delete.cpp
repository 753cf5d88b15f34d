/*
 * Ends an intent on a governance order: it settles the money according to the intent's status,
 * queues the data for purging, then stores the record as terminated and deleted. An unfinalized
 * intent goes through closeUnfinalizedIntent, which edits the fee fields of the same local copy
 * that is written back here. Settlement comes before the write and the events, so a settlement
 * error is returned with neither done.
 */
#include "x/storage/keeper/deals/governance_delete.h"

#include <string>

#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/deals/intent_cancellation.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<void> DeleteIntentForGovernance(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view intentId) {
  auto intent = keeper.GetIntent(ctx, intentId);
  if (!intent) return fail(Error::of(ErrIntentNotFound));
  // Refusing these two storage states keeps an intent that is already ending from being settled a
  // second time.
  if (intent->storage_status() == kStorageDeleted ||
      intent->storage_status() == kStorageTerminating) {
    return fail(chain::wrapf(ErrInvalidIntentState, "intent already {}", intent->storage_status()));
  }
  if (isUnfinalized(intent->status())) {
    if (auto r = closeUnfinalizedIntent(keeper, ctx, *intent, true); !r) return fail(r.error());
  } else if (intent->status() == kIntentFinalized) {
    auto payments = keeper.payments();
    if (!payments) return fail(payments.error());
    // Nothing has been queued or changed on the record yet, so an error here leaves the deal
    // finalized. A status that is neither unfinalized nor finalized moves no money and goes
    // straight to the purge.
    if (auto r = (*payments)->forfeitDeferredMinerFee(ctx, *intent); !r) return fail(r.error());
  }
  // closeUnfinalizedIntent has already queued its own intent; this call covers the other statuses
  // as well.
  EnqueueIntentPurge(keeper, ctx, intent->intent_id());
  intent->set_status(std::string(kIntentTerminated));
  intent->set_storage_status(std::string(kStorageDeleted));
  intent->set_access_reason("governance_delete");
  intent->set_terminated_at_unix(ctx.blockTimeUnix());
  intent->set_locked_fee(amountText(Amount(math::Int())));
  if (auto r = keeper.SetIntent(ctx, *intent); !r) return r;
  ctx.events().emit("korvel.storage.purge_queued", {{"intent_id", intent->intent_id()}});
  ctx.events().emit("korvel.storage.governance_delete",
                    {{"intent_id", intent->intent_id()}, {"user", intent->user()}});
  return {};
}

}  // namespace korvel::storage
