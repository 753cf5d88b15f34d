/*
 * Turns a committed upload into a paid deal in one pass: checks, service fee, pricing, refund,
 * split, then the state writes. The refusals about the intent, its receipts and its miners come
 * before money moves. A deal opened under an upload session is priced from the session's fee
 * snapshot and returns money to the session, while one without a session uses the current
 * parameters and returns money to the signer. The amounts settled on the way are written to the
 * intent once, and the steps that follow work from that finalized intent.
 */
#include "x/storage/keeper/deals/finalize.h"

#include <optional>
#include <string>

#include "korvel/storage/v1/session.pb.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/deals/batch_commit.h"
#include "x/storage/keeper/deals/deal_fee_booking.h"
#include "x/storage/keeper/deals/owned_intent.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

// The callback returns true to stop, so the first unfit miner in the walk's order is the one
// named. An intent without receipts passes here, which is why the caller checks segment coverage
// first.
Result<void> checkReceiptMiners(const Keeper& keeper, const chain::Context& ctx,
                                const v1::Intent& intent) {
  std::optional<Error> refused;
  auto walk = keeper.IterateIntentReceipts(ctx, intent.intent_id(), [&](const v1::MinerReceipt& r) {
    auto miner = keeper.GetMiner(ctx, r.miner_address());
    if (!miner) {
      refused =
          chain::wrapf(ErrMinerNotFound, "receipt miner {} not registered", r.miner_address());
    } else if (miner->status() != kMinerActive && miner->status() != kMinerDegraded) {
      refused = chain::wrapf(ErrInvalidMinerState, "receipt miner {} is {}", r.miner_address(),
                             miner->status());
    }
    return refused.has_value();
  });
  // A failed walk is reported ahead of a refusal, since the receipts were then not all looked at.
  if (!walk) return fail(walk.error());
  if (refused) return fail(std::move(*refused));
  return {};
}

}  // namespace

Result<v1::MsgFinalizeDealResponse> FinalizeDeal(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgFinalizeDeal& msg) {
  auto owned = ownedIntent(keeper, ctx, msg.signer(), msg.intent_id());
  if (!owned) return fail(owned.error());
  const Bytes& signer = owned->signer;
  v1::Intent& intent = owned->intent;
  if (auto b = checkSessionBinding(intent, msg.session_id()); !b) return fail(b.error());
  // Tested ahead of the general status check so that a repeated finalize gets its own message.
  if (intent.status() == kIntentFinalized) {
    return fail(chain::wrap(ErrInvalidIntentState, "intent already finalized"));
  }
  if (!isUnfinalized(intent.status())) {
    return fail(chain::wrapf(ErrInvalidIntentState, "intent status {}", intent.status()));
  }
  const int64_t now = ctx.blockTimeUnix();
  // The comparison is strict: a finalize in the very second of the deadline is accepted. A
  // deadline of zero or below means there is none.
  if (intent.deadline_unix() > 0 && intent.deadline_unix() < now) {
    return fail(Error::of(ErrIntentExpired));
  }
  if (intent.committed_segments() < 1) return fail(Error::of(ErrDealNotCommitted));
  if (auto c = keeper.requireSegmentCoverage(ctx, intent); !c) return fail(c.error());
  if (auto m = checkReceiptMiners(keeper, ctx, intent); !m) return fail(m.error());
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());

  // The session services are asked for only when the intent names a session, so other deals do not
  // depend on them being available.
  const bool withSession = !intent.session_id().empty();
  SessionServices* sessions = nullptr;
  std::optional<v1::UploadSession> session;
  if (withSession) {
    auto s = keeper.sessions();
    if (!s) return fail(s.error());
    sessions = *s;
    auto got = sessions->uploadSessionForSettle(ctx, intent.session_id(), intent.user());
    if (!got) return fail(got.error());
    session = std::move(*got);
  }

  math::Int sessionCredit;
  // The session's fee is taken from the module against the reserve recorded on the intent, and the
  // signer is not charged. With a reserve of 10 and a fee of 3, 7 is left to credit. The reserve
  // is then set to zero because it has been fully accounted for.
  if (session) {
    const math::Int fee = amountOf(session->fee_snapshot().finalize_fee()).value();
    const math::Int reserve = amountOf(intent.service_reserve()).value();
    if (reserve < fee) {
      return fail(chain::wrapf(ErrInsufficientFunds,
                               "intent service reserve {} cannot cover the finalize fee {}",
                               reserve.toString(), fee.toString()));
    }
    if (auto r = keeper.chargeServiceFeeFromModule(ctx, fee); !r) return fail(r.error());
    sessionCredit = reserve - fee;
    intent.set_service_reserve(amountText(Amount(math::Int())));
  } else if (auto r =
                 keeper.chargeServiceFee(ctx, signer, amountOf(params->service_fees().finalize()));
             !r) {
    return fail(r.error());
  }

  // An intent without a policy counts as duration 0, which is the permanent deal below.
  const int64_t duration = intent.has_policy() ? intent.policy().duration_seconds() : 0;
  auto priceFor = [&](int64_t seconds) {
    return session ? RequiredFee(session->fee_snapshot(), intent.file_size(), seconds)
                   : RequiredFee(*params, intent.file_size(), seconds);
  };
  const math::Int price = priceFor(duration);
  const math::Int locked = amountOf(intent.locked_fee()).value();
  // An overpayment is cut off, but a shortfall is not collected: with 540 locked and a price of
  // 500, 40 is refunded and 500 settled; with 90 locked, 90 is settled and nothing refunded.
  math::Int refund;
  math::Int settled = locked;
  if (locked > price) {
    refund = locked - price;
    settled = price;
  }
  math::Int reserve;
  math::Int splitAmount = settled;
  // A permanent deal shares out at most the price of the fixed permanent term, and the surplus is
  // kept as reserve. If 900 is settled and the term costs 600, 600 is split and 300 reserved.
  if (duration == 0) {
    const math::Int term = priceFor(kPermanentDurationSeconds);
    if (settled > term) {
      reserve = settled - term;
      splitAmount = term;
    }
  }
  const FeeShares split =
      session ? splitFeeShares(splitAmount, session->fee_snapshot().foundation_share_bps(),
                               session->fee_snapshot().validator_share_bps(),
                               session->fee_snapshot().retrieval_share_bps())
              : splitFeeShares(splitAmount, params->foundation_share_bps(),
                               params->validator_share_bps(), params->retrieval_share_bps());

  // Only payments is required up front. A missing emission service matters just when money is
  // returned to a signer, so its error is raised in giveBack.
  auto emission = keeper.emission();
  auto payments = keeper.payments();
  if (!payments) return fail(payments.error());
  // A refund goes back where the money came from: the session, or the signer.
  auto giveBack = [&](const math::Int& amount) -> Result<void> {
    if (session) {
      sessionCredit += amount;
      return {};
    }
    if (!emission) return fail(emission.error());
    return (*emission)->payOutInt(ctx, signer, amount);
  };
  if (refund.sign() > 0) {
    if (auto r = giveBack(refund); !r) return fail(r.error());
  }

  auto booked = bookDealFee(keeper, ctx, **payments, intent.intent_id(), split, reserve);
  if (!booked) return fail(booked.error());
  const PaymentServices::MinerShareSplit& shares = booked->miners;
  // Without a miner to share with, the miners' part is returned in a second step and added to the
  // refund already made, so the intent records the sum of both.
  if (!shares.shared) {
    refund += split.miners;
    if (auto r = giveBack(split.miners); !r) return fail(r.error());
  }
  const math::Int paid = booked->beneficiaries + reserve + shares.total;

  // The miners' payout window needs an end even for a permanent deal, so it uses the fixed term,
  // while the expiry set below stays 0.
  const int64_t windowEnd = now + (duration > 0 ? duration : kPermanentDurationSeconds);
  if (auto d = (*payments)->deferMinerFee(ctx, intent, now, windowEnd, shares.shares); !d) {
    return fail(d.error());
  }

  intent.set_finalized_at_unix(now);
  intent.set_status(std::string(kIntentFinalized));
  intent.set_storage_status(std::string(kStorageActive));
  intent.set_paid_fee(amountText(Amount(paid)));
  intent.set_refunded_fee(amountText(Amount(refund)));
  intent.set_burned_fee(amountText(Amount(math::Int())));
  intent.set_locked_fee(amountText(Amount(math::Int())));
  intent.set_expires_at_unix(duration >= 1 ? now + duration : 0);
  // Fees, status, expiry and reservations are settled on the intent before SetIntent, so a single
  // write stores the finished deal.
  if (auto r = keeper.releaseIntentReservations(ctx, intent); !r) return fail(r.error());
  if (auto w = keeper.SetIntent(ctx, intent); !w) return fail(w.error());

  // The session gets one credit holding the rest of the reserve and anything given back, for
  // example 7 and 40 as 47, before it is told that the intent is settled.
  if (session) {
    if (auto c = sessions->creditUploadSessionFee(ctx, intent.session_id(), sessionCredit); !c) {
      return fail(c.error());
    }
    if (auto s = sessions->sessionIntentSettled(ctx, intent.session_id()); !s) {
      return fail(s.error());
    }
  }
  if (auto a = (*payments)->ArmPermanentSubsidy(ctx, now, intent); !a) return fail(a.error());
  if (auto on = keeper.adjustIntentStoredBytes(ctx, intent.intent_id(), true); !on) {
    return fail(on.error());
  }

  ctx.events().emit("korvel.storage.finalize_deal", {{"intent_id", intent.intent_id()},
                                                     {"user", intent.user()},
                                                     {"paid_fee", paid.toString()},
                                                     {"refunded_fee", refund.toString()}});
  v1::MsgFinalizeDealResponse out;
  out.set_intent_id(intent.intent_id());
  out.set_status(std::string(kIntentFinalized));
  out.set_paid_fee(amountText(Amount(paid)));
  out.set_refunded_fee(amountText(Amount(refund)));
  return out;
}

Result<v1::MsgFinalizeDealResponse> FinalizeDealAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgFinalizeDeal& msg) {
  return FinalizeDeal(keeper, ctx, msg);
}

}  // namespace korvel::storage
