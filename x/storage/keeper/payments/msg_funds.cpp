/*
 * Handles two messages that move funds: a user's top-up of the permanent fund and the
 * reimbursement of a relayer. A top-up must come from the deal's own user; it charges a service
 * fee, moves the coins into the storage module account and raises the stored fund balance by the
 * same amount. A reimbursement is reserved for the keeper's authority and pays out of the separate
 * fee pool account. In both, the checks on the message come before any coins move.
 */
#include "x/storage/keeper/payments/msg_funds.h"

#include "chain/address.h"
#include "chain/errors.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/codec.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

namespace {

constexpr std::string_view kFeePoolModule = "feepool";

// A positive amount, else the 1101 refusal both messages share.
Result<math::Int> positiveAmount(std::string_view text) {
  auto amount = math::Int::fromString(text);
  // Empty, unparsable, zero and negative input all get the same refusal, and the parser's own
  // reason is dropped. The parse result is tested before it is dereferenced.
  if (text.empty() || !amount || !amount->isPositive()) {
    return fail(chain::wrap(ErrInvalidRequest, "amount must be positive"));
  }
  return *amount;
}

}  // namespace

Result<v1::MsgPermanentFundTopUpResponse> PermanentFundTopUp(const Keeper& keeper,
                                                             const chain::Context& ctx,
                                                             const v1::MsgPermanentFundTopUp& msg) {
  auto signer = chain::accAddressFromBech32(msg.signer());
  if (!signer) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid signer: {}", signer.error().text()));
  }
  auto amount = positiveAmount(msg.amount());
  if (!amount) return fail(amount.error());
  auto intent = keeper.GetIntent(ctx, msg.intent_id());
  if (!intent) return fail(Error::of(ErrIntentNotFound));
  // Compares address text, not decoded bytes, so the signer must be written exactly as it is
  // stored on the intent.
  if (intent->user() != msg.signer()) {
    return fail(chain::wrap(ErrInvalidRequest, "intent user mismatch"));
  }
  if (intent->status() != kIntentFinalized) {
    return fail(chain::wrapf(ErrInvalidIntentState,
                             "intent status {}: only a finalized deal can be endowed",
                             intent->status()));
  }
  // Expired storage is accepted along with active; a finalized deal in any other storage status is
  // refused.
  if (intent->storage_status() != kStorageActive && intent->storage_status() != kStorageExpired) {
    return fail(chain::wrapf(ErrInvalidIntentState,
                             "intent storage status {}: only a live deal can be endowed",
                             intent->storage_status()));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // The fee comes on top of the top-up and is charged first. The signer needs enough for both, and
  // the fund is credited with the full amount.
  if (auto r =
          keeper.chargeServiceFee(ctx, *signer, amountOf(params->service_fees().permanent_fund()));
      !r) {
    return fail(r.error());
  }
  if (auto r = keeper.Bank().SendCoinsFromAccountToModule(ctx, *signer, kModuleName,
                                                          keeper.escrowCoinsInt(*amount));
      !r) {
    // Any bank failure here is reported as insufficient funds, with the bank's own text kept as
    // the detail.
    return fail(chain::wrap(ErrInsufficientFunds, r.error().text()));
  }
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  // The fund is one balance shared by all deals. The intent id only decides who may top up and
  // labels the event and response, so the balance returned is that of the whole fund, not the
  // deal's part. This figure must rise together with the coins moved above, or the books and the
  // module account drift apart.
  const math::Int balance = amountOf(pools->permanent_fund_remaining()).value() + *amount;
  pools->set_permanent_fund_remaining(balance.toString());
  if (auto w = keeper.SetRewardPools(ctx, *pools); !w) return fail(w.error());
  ctx.events().emit(
      "korvel.storage.permanent_fund_topup",
      {{"intent_id", msg.intent_id()}, {"user", msg.signer()}, {"amount_wei", amount->toString()}});
  v1::MsgPermanentFundTopUpResponse out;
  out.set_intent_id(msg.intent_id());
  out.set_balance(balance.toString());
  return out;
}

Result<v1::MsgPermanentFundTopUpResponse> PermanentFundTopUpAs(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgPermanentFundTopUp& msg) {
  return PermanentFundTopUp(keeper, ctx, msg);
}

Result<v1::MsgReimburseRelayerResponse> ReimburseRelayer(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgReimburseRelayer& msg) {
  // Tested before anything else in the message, so other senders learn nothing about the remaining
  // fields.
  if (msg.authority() != keeper.Authority()) {
    return fail(chain::wrap(ErrInvalidRequest, "unauthorized: invalid authority"));
  }
  auto recipient = chain::accAddressFromBech32(msg.recipient());
  if (!recipient) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid recipient: {}", recipient.error().text()));
  }
  auto amount = positiveAmount(msg.amount_wei());
  if (!amount) return fail(amount.error());
  // Draws on the fee pool's own coins and leaves the stored reward pools untouched. If the pool
  // cannot cover the amount the whole request fails; there is no partial payment.
  if (auto r = keeper.Bank().SendCoinsFromModuleToAccount(ctx, kFeePoolModule, *recipient,
                                                          keeper.escrowCoinsInt(*amount));
      !r) {
    return fail(chain::wrapf(ErrInsufficientFunds, "fee pool: {}", r.error().text()));
  }
  ctx.events().emit("korvel.storage.reimburse_relayer",
                    {{"recipient", msg.recipient()}, {"amount_wei", amount->toString()}});
  v1::MsgReimburseRelayerResponse out;
  out.set_recipient(msg.recipient());
  // Returns the amount text as it was sent, whereas the event carries the parsed value written out
  // again.
  out.set_amount_wei(msg.amount_wei());
  return out;
}

Result<v1::MsgReimburseRelayerResponse> ReimburseRelayerAs(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           const v1::MsgReimburseRelayer& msg) {
  return ReimburseRelayer(keeper, ctx, msg);
}

}  // namespace korvel::storage
