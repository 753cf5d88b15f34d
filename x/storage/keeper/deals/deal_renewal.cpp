/*
 * Renews a paid deal in one pass over a local copy of the intent. Ownership, state and duration
 * are checked first, then the service fee and the price are taken from the signer, and the booking
 * pays the beneficiaries and divides the miners' part. That part is either deferred over the new
 * window or returned to the signer. The copy collects the new totals, expiry and status and is
 * stored near the end, before a permanent deal's subsidy is armed.
 */
#include "x/storage/keeper/deals/deal_renewal.h"

#include <algorithm>
#include <limits>
#include <string>

#include "chain/errors.h"
#include "x/storage/keeper/deals/deal_fee_booking.h"
#include "x/storage/keeper/deals/owned_intent.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/params_validate.h"

namespace korvel::storage {
namespace {

// An expired storage status passes, since renewal is how a run-out deal becomes active again.
Result<void> checkRenewable(const v1::Intent& intent) {
  if (intent.status() != kIntentFinalized || intent.storage_status() == kStorageDeleted ||
      intent.storage_status() == kStorageTerminating) {
    return fail(chain::wrapf(ErrInvalidIntentState, "cannot renew intent in status {}/{}",
                             intent.status(), intent.storage_status()));
  }
  // A missing policy counts as permanent, like a duration of 0. The expiry must be 0 as well for a
  // refusal: a deal that still has an expiry can be extended from it.
  const bool permanentPolicy = !intent.has_policy() || intent.policy().duration_seconds() == 0;
  if (permanentPolicy && intent.expires_at_unix() == 0) {
    return fail(chain::wrap(ErrInvalidIntentState,
                            "deal is permanent and has no expiry to renew; use "
                            "permanent_fund_top_up to add funds"));
  }
  return {};
}

}  // namespace

Result<v1::MsgRenewDealResponse> RenewDeal(const Keeper& keeper, const chain::Context& ctx,
                                           const v1::MsgRenewDeal& msg) {
  auto owned = ownedIntent(keeper, ctx, msg.signer(), msg.intent_id());
  if (!owned) return fail(owned.error());
  const Bytes& signer = owned->signer;
  v1::Intent& intent = owned->intent;
  if (auto r = checkRenewable(intent); !r) return fail(r.error());
  const int64_t duration = msg.duration();
  if (auto d = ValidateDuration(duration); !d) {
    return fail(chain::wrap(ErrInvalidRequest, d.error().text()));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // This fee comes on top of the price and is not part of paid_fee or paid_amount.
  if (auto r = keeper.chargeServiceFee(ctx, signer, amountOf(params->service_fees().renew())); !r) {
    return fail(r.error());
  }

  const math::Int price = RequiredFee(*params, intent.file_size(), duration);
  math::Int reserve;
  math::Int splitAmount = price;
  // A permanent price above that of the longest term is cut in two: with a price of 1000 and a
  // term price of 800, 800 is split now and 200 becomes the reserve. Otherwise the whole price is
  // split.
  if (duration == 0) {
    const math::Int term = RequiredFee(*params, intent.file_size(), kPermanentDurationSeconds);
    if (price > term) {
      reserve = price - term;
      splitAmount = term;
    }
  }
  if (auto r = keeper.Bank().SendCoinsFromAccountToModule(ctx, signer, kStorageModuleAccount,
                                                          keeper.escrowCoinsInt(price));
      !r) {
    return fail(chain::wrap(ErrInsufficientFunds, r.error().text()));
  }

  const int64_t now = ctx.blockTimeUnix();
  // A running deal is extended from its expiry, so no paid time is lost; a run-out one starts now,
  // so no past time is paid for.
  const int64_t start = std::max(intent.expires_at_unix(), now);
  const int64_t length = duration != 0 ? duration : kPermanentDurationSeconds;
  // Comparing against the maximum less the length keeps the check itself from overflowing, which
  // testing the sum would not.
  if (start > std::numeric_limits<int64_t>::max() - length) {
    return fail(chain::wrap(ErrInvalidRequest, "expiry overflows int64"));
  }
  const int64_t end = start + length;

  const FeeShares split =
      splitFeeShares(splitAmount, params->foundation_share_bps(), params->validator_share_bps(),
                     params->retrieval_share_bps());
  auto payments = keeper.payments();
  if (!payments) return fail(payments.error());
  auto booked = bookDealFee(keeper, ctx, **payments, intent.intent_id(), split, reserve);
  if (!booked) return fail(booked.error());
  const PaymentServices::MinerShareSplit& shares = booked->miners;

  math::Int refund;
  if (shares.shared) {
    // The deferral adds its release tranche to this copy of the intent, so SetIntent must come
    // after it.
    if (auto d = (*payments)->deferMinerFee(ctx, intent, start, end, shares.shares); !d) {
      return fail(d.error());
    }
  } else {
    // Nobody holds the deal's shards to be paid for them: the miners' part goes back.
    auto emission = keeper.emission();
    if (!emission) return fail(emission.error());
    if (auto r = (*emission)->payOutInt(ctx, signer, split.miners); !r) return fail(r.error());
    refund = split.miners;
  }
  // Counts what was kept from the price. When the miners' part m of a price p is returned,
  // shares.total is 0 and the sum grows by p - m.
  intent.set_paid_fee(amountText(Amount(amountOf(intent.paid_fee()).value() +
                                        booked->beneficiaries + shares.total + reserve)));
  intent.set_refunded_fee(amountText(Amount(amountOf(intent.refunded_fee()).value() + refund)));

  if (duration != 0) {
    intent.set_expires_at_unix(end);
  } else {
    // Calling mutable_policy on an intent without a policy would create one.
    if (intent.has_policy()) intent.mutable_policy()->set_duration_seconds(0);
    intent.set_expires_at_unix(0);
  }
  if (intent.storage_status() == kStorageExpired) {
    // Done for an expired deal alone: the bytes of an active one are still counted and would be
    // added twice.
    if (auto on = keeper.adjustIntentStoredBytes(ctx, intent.intent_id(), true); !on) {
      return fail(on.error());
    }
    intent.set_storage_status(std::string(kStorageActive));
    // Other reasons, such as a governance freeze, outlast the payment.
    if (intent.access_reason() == kReasonBillingExpired) intent.clear_access_reason();
  }
  if (auto w = keeper.SetIntent(ctx, intent); !w) return fail(w.error());
  if (duration == 0) {
    if (auto a = (*payments)->ArmPermanentSubsidy(ctx, start, intent); !a) return fail(a.error());
  }

  ctx.events().emit("korvel.storage.renew_deal",
                    {{"intent_id", intent.intent_id()},
                     {"user", msg.signer()},
                     {"duration", std::to_string(duration)},
                     {"expires_at_unix", std::to_string(intent.expires_at_unix())}});
  v1::MsgRenewDealResponse out;
  out.set_intent_id(intent.intent_id());
  out.set_status(intent.status());
  out.set_expires_at_unix(intent.expires_at_unix());
  out.set_locked_fee(amountText(amountOf(intent.locked_fee())));
  // The full price, even when the miners' part was returned.
  out.set_paid_amount(price.toString());
  return out;
}

Result<v1::MsgRenewDealResponse> RenewDealAs(const Keeper& keeper, const chain::Context& ctx,
                                             const v1::MsgRenewDeal& msg) {
  return RenewDeal(keeper, ctx, msg);
}

}  // namespace korvel::storage
