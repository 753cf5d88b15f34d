/*
 * Stores data loss payments keyed by intent id and carries out the message that makes one.
 * CompensateDataLoss goes through its refusals first, then pays, lowers the pool, writes the
 * record and emits the event, in that order. The record doubles as the once-only guard: a later
 * claim for the same id finds it and is refused.
 */
#include "x/storage/keeper/deals/data_loss.h"

#include <string>

#include "chain/address.h"
#include "chain/store.h"
#include "korvel/storage/v1/economy.pb.h"
#include "util/quote.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

// The id comes from the stored value, not from the key it was read under, so the value has to name
// its own intent.
std::optional<DataLossCompensationRecord> decodeCompensation(BytesView raw) {
  v1::DataLossCompensation stored;
  if (!decodeRecord(raw, stored)) return std::nullopt;
  return DataLossCompensationRecord{stored.intent_id(), stored.recipient(),
                                    amountOf(stored.amount_wei()), stored.paid_at_unix()};
}

}  // namespace

std::optional<DataLossCompensationRecord> GetDataLossCompensation(const Keeper& keeper,
                                                                  const chain::Context& ctx,
                                                                  std::string_view intentId) {
  auto raw = keeper.store(ctx).get(DataLossCompensationKey(intentId));
  if (!raw) return std::nullopt;
  return decodeCompensation(*raw);
}

Result<void> SetDataLossCompensation(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view intentId, std::string_view recipient,
                                     const Amount& amount, int64_t paidAtUnix) {
  v1::DataLossCompensation record;
  record.set_intent_id(std::string(intentId));
  record.set_recipient(std::string(recipient));
  record.set_amount_wei(amountText(amount));
  record.set_paid_at_unix(paidAtUnix);
  // Encoding comes before the write, so a record that fails to encode leaves the store as it was.
  // A record already under the id is overwritten; refusing duplicates is left to
  // CompensateDataLoss.
  auto raw = encodeStored(record);
  if (!raw) return fail(raw.error());
  keeper.store(ctx).set(DataLossCompensationKey(intentId), *raw);
  return {};
}

void IterateDataLossCompensations(
    const Keeper& keeper, const chain::Context& ctx,
    const std::function<bool(const DataLossCompensationRecord&)>& visit) {
  const uint8_t prefix[] = {kDataLossCompensationPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    auto record = decodeCompensation(it->value());
    if (!record) continue;
    if (visit(*record)) return;
  }
}

Result<v1::MsgCompensateDataLossResponse> CompensateDataLoss(const Keeper& keeper,
                                                             const chain::Context& ctx,
                                                             const v1::MsgCompensateDataLoss& msg) {
  // The empty test matters by itself: were the keeper's authority empty, an empty message field
  // would otherwise match it.
  if (msg.authority().empty() || msg.authority() != keeper.Authority()) {
    return fail(Error::of(ErrInvalidSigner));
  }
  // The trimmed id is used from here on, so a padded spelling still finds the record of an earlier
  // payment.
  const std::string id(trimSpace(msg.intent_id()));
  if (id.empty()) return fail(chain::wrap(ErrInvalidRequest, "intent_id is required"));
  // Asked before the intent is loaded, so a repeated claim gets this answer even when the intent
  // has since been removed.
  if (GetDataLossCompensation(keeper, ctx, id)) {
    return fail(chain::wrapf(ErrInvalidRequest, "intent {} was already compensated", id));
  }
  auto intent = keeper.GetIntent(ctx, id);
  if (!intent) return fail(chain::wrapf(ErrIntentNotFound, "intent {}", id));
  const math::Int amount = amountOf(intent->paid_fee()).value();
  if (amount.sign() <= 0) {
    return fail(chain::wrapf(
        ErrInvalidRequest,
        "intent {} has no paid storage fee; only finalized deals can be compensated", id));
  }
  // The payee is the owner stored in the intent; the message has no say in it.
  auto recipient = chain::accAddressFromBech32(intent->user());
  if (!recipient) {
    return fail(chain::wrapf(ErrInvalidRequest, "intent owner {}: {}", quote(intent->user()),
                             recipient.error().text()));
  }
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  const math::Int pool = amountOf(pools->slashed_compensation()).value();
  // Equality passes: a pool of 700 covers a claim of 700 and ends at 0, while 1000 against 1001 is
  // refused. This also keeps left from going negative.
  if (pool < amount) {
    return fail(chain::wrapf(ErrInsufficientFunds,
                             "slashed compensation pool holds {} wei, claim needs {} wei",
                             pool.toString(), amount.toString()));
  }
  auto emission = keeper.emission();
  if (!emission) return fail(emission.error());
  // Paying ahead of the two writes means a failed payout returns before the pool or the record is
  // changed. Whatever the cause, the error becomes ErrInsufficientFunds with the cause's text
  // kept.
  if (auto paid = (*emission)->payOutInt(ctx, *recipient, amount); !paid) {
    return fail(chain::wrapf(ErrInsufficientFunds, "compensation payout: {}", paid.error().text()));
  }
  const math::Int left = pool - amount;
  pools->set_slashed_compensation(amountText(left));
  if (auto w = keeper.SetRewardPools(ctx, *pools); !w) return fail(w.error());
  if (auto w =
          SetDataLossCompensation(keeper, ctx, id, intent->user(), amount, ctx.blockTimeUnix());
      !w) {
    return fail(w.error());
  }
  // Reached once both writes have succeeded; compensation_pool_wei is the balance left after the
  // payment.
  ctx.events().emit("korvel.storage.data_loss_compensated",
                    {{"intent_id", id},
                     {"recipient", intent->user()},
                     {"amount_wei", amount.toString()},
                     {"compensation_pool_wei", left.toString()},
                     {"authority", msg.authority()}});
  v1::MsgCompensateDataLossResponse out;
  out.set_recipient(intent->user());
  out.set_amount_wei(amountText(amount));
  return out;
}

}  // namespace korvel::storage
