/*
 * Closes challenges that ran out and makes the miner answer for them. A request is checked and its
 * challenge loaded, then expireChallenge marks it expired and sends it one of three ways:
 * retrieval probes to their own judging, void ones to an event only, and the rest to a failure
 * count followed by repair scheduling. The failure count may degrade and slash the miner. Both
 * steps change the same miner record in memory, and countProofFailure saves it once at the end.
 */
#include "x/storage/keeper/supervision/challenge_expiry.h"

#include <limits>
#include <string>

#include "chain/errors.h"
#include "x/storage/keeper/supervision/add_int.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/keeper/supervision/retrieval_judging.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::storage {
namespace {

// Used when the parameters leave these values unset: 60 seconds times 720 epochs gives a window of
// 43200 seconds, or twelve hours.
constexpr int64_t kDefaultEpochSeconds = 60;
constexpr uint32_t kDefaultDegradeAfterFailedEpochs = 720;

// Epoch length times failed epochs, held at the int64 bound for a very long epoch.
int64_t degradeWindow(const v1::Params& params) {
  const int64_t epoch =
      params.epoch_interval_seconds() < 1 ? kDefaultEpochSeconds : params.epoch_interval_seconds();
  const uint32_t epochs = params.degrade_after_failed_epochs() == 0
                              ? kDefaultDegradeAfterFailedEpochs
                              : params.degrade_after_failed_epochs();
  int64_t window = 0;
  // At the bound the window is longer than any real run of failures, so the miner is not degraded.
  // A wrapped product could be negative or short instead.
  if (__builtin_mul_overflow(epoch, static_cast<int64_t>(epochs), &window)) {
    return std::numeric_limits<int64_t>::max();
  }
  return window;
}

// The reason a storage challenge's expiry says nothing about its miner, or "".
std::string voidReason(const Keeper& keeper, const chain::Context& ctx, const v1::Challenge& c) {
  // A receipt now held by another miner clears this one. A receipt still in its name makes the
  // failure count. Without a receipt, it counts only while the intent still counts for rewards.
  auto receipt = keeper.GetReceipt(ctx, c.intent_id(), c.segment_id(), c.shard_index());
  if (receipt) return receipt->miner_address() != c.miner_address() ? "receipt_reassigned" : "";
  return keeper.intentForRewards(ctx, c.intent_id()).counts ? "" : "missing_receipt";
}

// Updates the counters first, then decides whether the run of failures has lasted long enough to
// degrade and slash.
Result<void> countProofFailure(const Keeper& keeper, const chain::Context& ctx,
                               const v1::Challenge& c, int64_t now, v1::Miner& miner) {
  miner.set_proof_failure(miner.proof_failure() + 1);
  miner.set_consecutive_failures(miner.consecutive_failures() + 1);
  miner.set_proof_success_streak(0);
  // A size of zero or less adds no penalty. The sum is held at the uint64 maximum, because
  // wrapping round would turn a large penalty into a small one.
  if (c.shard_size() > 0) {
    const auto size = static_cast<uint64_t>(c.shard_size());
    const uint64_t penalty = miner.capacity_penalty_bytes();
    miner.set_capacity_penalty_bytes(penalty > std::numeric_limits<uint64_t>::max() - size
                                         ? std::numeric_limits<uint64_t>::max()
                                         : penalty + size);
  }
  // Only the first failure of a run sets the time; later ones keep it, so the window is measured
  // from the start of the run.
  if (miner.failed_since_unix() <= 0) miner.set_failed_since_unix(now);

  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const int64_t window = degradeWindow(*params);
  // A degraded miner that keeps failing starts a new window at its last slash.
  int64_t start = miner.failed_since_unix();
  // For a miner failing since 1000 with a window of 43200, the first slash is due at 44200 and the
  // next at 87400, not at the very next failure.
  if (miner.status() == kMinerDegraded && miner.last_slash_at_unix() > start) {
    start = miner.last_slash_at_unix();
  }
  if (window > 0 && now - start >= window) {
    // A failed slash is reported but not returned, because an error here would also lose the
    // failure count and the degraded status.
    if (auto slashed = slashMinerForProofFailure(keeper, ctx, miner, now, *params); !slashed) {
      keeper.Logger(ctx).Error("proof-failure slash failed", "miner", miner.miner_address(), "err",
                               slashed.error().text());
      ctx.events().emit("korvel.storage.miner_slash_failed",
                        {{"miner", miner.miner_address()}, {"error", slashed.error().text()}});
    }
    // A miner on its way out keeps its exit status; the penalty still stands.
    if (miner.status() != kMinerExiting && miner.status() != kMinerExited) {
      // The status changes even if the slash took nothing, for example during the cooldown or at a
      // rate of zero.
      miner.set_status(std::string(kMinerDegraded));
    }
  }
  // This is the only write of the miner, so it also saves the stake and slash fields changed by
  // slashMinerForProofFailure.
  if (auto w = keeper.SetMiner(ctx, miner); !w) return w;
  ctx.events().emit("korvel.storage.proof_failure",
                    {{"challenge_id", c.challenge_id()},
                     {"intent_id", c.intent_id()},
                     {"miner", c.miner_address()},
                     {"consecutive_failures", std::to_string(miner.consecutive_failures())},
                     {"failed_since_unix", std::to_string(miner.failed_since_unix())},
                     {"correlation_key", MinerCorrelationKey(miner)}});
  return {};
}

}  // namespace

// Only the keeper's authority may force an expiry. A challenge that has already expired still gets
// a normal response, since expireChallenge then does nothing.
Result<v1::MsgExpireChallengeResponse> ExpireChallenge(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgExpireChallenge& msg) {
  if (msg.authority() != keeper.Authority()) return fail(Error::of(ErrInvalidSigner));
  auto challenge = keeper.GetChallenge(ctx, msg.challenge_id());
  if (!challenge) return fail(chain::wrap(ErrInvalidRequest, "challenge not found"));
  if (auto r = expireChallenge(keeper, ctx, *challenge); !r) return fail(r.error());
  v1::MsgExpireChallengeResponse resp;
  resp.set_challenge_id(challenge->challenge_id());
  resp.set_miner_address(challenge->miner_address());
  return resp;
}

// Passes the message on unchanged, so the authority check applies here too.
Result<v1::MsgExpireChallengeResponse> ExpireChallengeAs(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgExpireChallenge& msg) {
  return ExpireChallenge(keeper, ctx, msg);
}

Result<void> expireChallenge(const Keeper& keeper, const chain::Context& ctx,
                             const v1::Challenge& challenge) {
  // Makes a repeated expiry harmless: the miner is not counted twice and no second repair is asked
  // for.
  if (challenge.expired()) return {};
  const int64_t now = ctx.blockTimeUnix();
  // The caller's challenge stays as it was. The copy is saved as expired before any consequence
  // follows, and the later steps work from that copy.
  v1::Challenge closed = challenge;
  closed.set_expired(true);
  if (auto w = SetChallenge(keeper, ctx, closed); !w) return w;
  // A missed probe ends here and never reaches the proof-failure count or the repair step below.
  if (closed.proof_type() == kProofTypeRetrievalProbe) {
    return recordRetrievalProbeMiss(keeper, ctx, closed);
  }

  // A void challenge stays expired, but the miner's counters are untouched and no repair is
  // scheduled.
  if (const std::string reason = voidReason(keeper, ctx, closed); !reason.empty()) {
    ctx.events().emit("korvel.storage.challenge_voided_missing_receipt",
                      {{"challenge_id", closed.challenge_id()},
                       {"intent_id", closed.intent_id()},
                       {"miner", closed.miner_address()},
                       {"reason", reason}});
    return {};
  }
  // A miner record that cannot be read is passed over, so the shard can still be considered for
  // repair.
  if (auto miner = keeper.GetMiner(ctx, closed.miner_address())) {
    if (auto r = countProofFailure(keeper, ctx, closed, now, *miner); !r) return r;
  }
  auto repair = keeper.repair();
  if (!repair) return fail(repair.error());
  return (*repair)->maybeScheduleRepair(ctx, closed, now);
}

// Moves part of the miner's stake to the compensation pool and returns the amount taken, or zero
// when nothing is due. The miner is changed only in memory, so the caller must save it.
Result<math::Int> slashMinerForProofFailure(const Keeper& keeper, const chain::Context& ctx,
                                            v1::Miner& miner, int64_t now,
                                            const v1::Params& params) {
  if (params.proof_failure_slash_bps() == 0) return math::Int();
  const int64_t last = miner.last_slash_at_unix();
  // A last slash of 0 means there was none, so no cooldown applies. With a last slash at 1000 and
  // a cooldown of 600, a slash is skipped up to 1599 and allowed again at 1600.
  if (last > 0 && now - last < params.proof_failure_slash_cooldown_seconds()) {
    ctx.events().emit(
        "korvel.storage.miner_slash_skipped",
        {{"miner", miner.miner_address()},
         {"reason", "cooldown"},
         {"last_slash_at_unix", std::to_string(last)},
         {"cooldown_seconds", std::to_string(params.proof_failure_slash_cooldown_seconds())}});
    return math::Int();
  }
  const math::Int stake = amountOf(miner.stake()).value();
  // The cap at the stake keeps the remaining stake from going below zero.
  const math::Int amount = math::min(ProofSlashAmount(params, stake), stake);
  // Returning here leaves the slash time alone, so an empty slash starts no cooldown.
  if (!amount.isPositive()) return math::Int();

  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  // The pool gains exactly what the stake loses. An absent pool starts at this amount.
  const Amount pool = addInt(amountOf(pools->slashed_compensation()), Amount(amount));
  pools->set_slashed_compensation(amountText(pool));
  // The pools are saved before the miner is touched, so a failed write leaves the miner's stake
  // unchanged for the caller, which goes on to save the record.
  if (auto w = keeper.SetRewardPools(ctx, *pools); !w) return fail(w.error());

  const math::Int after = stake - amount;
  miner.set_stake(amountText(Amount(after)));
  // This time starts the cooldown and also restarts the window of a degraded miner in
  // countProofFailure.
  miner.set_last_slash_at_unix(now);
  miner.set_total_slashed(amountText(addInt(amountOf(miner.total_slashed()), Amount(amount))));
  // The floor check in the event reads the miner after its stake was lowered, so it tells whether
  // this slash leaves it below the minimum.
  ctx.events().emit(
      "korvel.storage.miner_slashed",
      {{"miner", miner.miner_address()},
       {"amount_wei", amount.toString()},
       {"from_vesting_wei", "0"},
       {"from_stake_wei", amount.toString()},
       {"stake_after_wei", after.toString()},
       {"compensation_pool_wei", pool.value().toString()},
       {"consecutive_failures", std::to_string(miner.consecutive_failures())},
       {"below_min_stake", MinerMeetsServingFloor(miner, params) ? "false" : "true"}});
  return amount;
}

}  // namespace korvel::storage
