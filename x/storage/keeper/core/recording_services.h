/*
 * Answers the keeper's calls to its neighbours in two stages. As a rule a method passes its name
 * and arguments to record, which logs them and runs a scripted step if there is one; then it
 * applies a small default effect or returns a preset field. A failing step ends the call before
 * that effect, while a successful step adds to it and does not replace it. Tests set the public
 * fields and script before driving a handler, then compare calls and the state left behind. The
 * maps live in this object, so dropping a context's store writes does not undo changes to them.
 */
#pragma once
// Test double for the keeper's neighbour services: every call is logged as "name(args)" in
// call order, and any call's outcome can be scripted. Unscripted calls succeed; payOutInt moves
// the coins from module "storage" through the keeper's bank, upload sessions live in a map, and
// indexMinerRedeem writes the redemption-queue key, so handlers can be checked end to end.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chain/address.h"
#include "chain/errors.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage::testing {

// One object implements the seven interfaces so that calls across them share one log and their
// relative order can be checked. A scripted step gets the context but not the call's arguments;
// when it starts, they are in the last entry of calls.
class RecordingServices : public EmissionServices,
                          public PaymentServices,
                          public RepairServices,
                          public SessionServices,
                          public GenesisServices,
                          public DealSweeps,
                          public ProofSteps {
 public:
  using Step = std::function<Result<void>(const chain::Context&)>;

  // The keeper is copied, so reassigning the caller's object later has no effect here. Store state
  // is reached through the context of the call.
  explicit RecordingServices(const Keeper& keeper) : keeper_(keeper) {}

  // Passes this same object once per interface. Keep it alive as long as the bundle is in use, and
  // do not expect a copy of it to receive the calls.
  NeighbourServices all() { return NeighbourServices{this, this, this, this, this, this, this}; }

  // Calls in order, e.g. "SweepVestingBuckets(1700000000, 30, 200)".
  std::vector<std::string> calls;
  // Scripted outcomes by call name; the step runs on the context the call got, so it may write
  // and emit, or fail (return an error or throw).
  std::map<std::string, Step, std::less<>> script;

  // Scripted results of the epoch step.
  EpochDistributionStep distribution{true, std::nullopt};
  int64_t challengeCount = 0;
  // Lookups return copies. A change to a returned session gets back here through SetUploadSession
  // or drawUploadSessionFee, while the credit and settled calls edit the entry in place.
  std::map<std::string, v1::UploadSession, std::less<>> uploadSessions;
  std::map<std::string, v1::DataCollection, std::less<>> collections;

  // --- emission ---
  Result<void> payOutInt(const chain::Context& ctx, BytesView recipient,
                         const math::Int& amount) override {
    // Recording comes first so that a scripted failure leaves the bank untouched while the attempt
    // still shows in the log.
    if (auto r =
            record(ctx, "payOutInt",
                   fmt::format("{}, {}", chain::accAddressToBech32(recipient), amount.toString()));
        !r) {
      return r;
    }
    // Zero and negative amounts succeed without a transfer, yet the log above shows that the
    // payout was asked for.
    if (amount.sign() <= 0) return {};
    return keeper_.Bank().SendCoinsFromModuleToAccount(ctx, kStorageModuleAccount, recipient,
                                                       keeper_.escrowCoinsInt(amount));
  }
  Result<math::Int> EnsureVestingLiability(const chain::Context& ctx) override {
    if (auto r = record(ctx, "EnsureVestingLiability", ""); !r) return fail(r.error());
    return math::Int();
  }
  Result<void> RecordNetworkCapacityDay(const chain::Context& ctx) override {
    return record(ctx, "RecordNetworkCapacityDay", "");
  }
  Result<void> ReleasePerBlock(const chain::Context& ctx) override {
    return record(ctx, "ReleasePerBlock", "");
  }
  // Returns 0 whatever the arguments are; they matter only for the log. No bucket is read or
  // removed unless a scripted step does it.
  Result<int64_t> SweepVestingBuckets(const chain::Context& ctx, int64_t now, uint32_t vestingDays,
                                      int64_t limit) override {
    if (auto r =
            record(ctx, "SweepVestingBuckets", fmt::format("{}, {}, {}", now, vestingDays, limit));
        !r) {
      return fail(r.error());
    }
    return 0;
  }
  // The distribution field is read after the scripted step, so a step that captures this object
  // can still change the result of the same call.
  Result<EpochDistributionStep> runEpochDistribution(const chain::Context& ctx,
                                                     const v1::Epoch& open) override {
    if (auto r = record(ctx, "runEpochDistribution", open.epoch_id()); !r) return fail(r.error());
    return distribution;
  }
  Result<void> advanceEpochRoll(const chain::Context& ctx) override {
    return record(ctx, "advanceEpochRoll", "");
  }
  Result<void> finishEpochRoll(const chain::Context& ctx, const ChallengeGenState& state) override {
    return record(ctx, "finishEpochRoll", state.epochId);
  }
  // Logged and emitted as the real one emits it.
  void emitRelease(const chain::Context& ctx, std::string_view pool, std::string_view recipient,
                   const math::Int& amount) override {
    (void)record(ctx, "emitRelease", fmt::format("{}, {}, {}", pool, recipient, amount.toString()));
    // The method returns void, so an error from the script is dropped and the event still goes
    // out; a step that throws does stop it. Amounts of zero or less are logged but emit nothing.
    if (amount.sign() <= 0) return;
    ctx.events().emit("korvel.storage.release", {{"pool", std::string(pool)},
                                                 {"recipient", std::string(recipient)},
                                                 {"amount_wei", amount.toString()}});
  }

  // --- payments ---
  Result<int64_t> SweepMinerRedemptions(const chain::Context& ctx, int64_t now,
                                        int64_t limit) override {
    if (auto r = record(ctx, "SweepMinerRedemptions", fmt::format("{}, {}", now, limit)); !r) {
      return fail(r.error());
    }
    return 0;
  }
  Result<void> indexMinerRedeem(const chain::Context& ctx, int64_t redeemAt,
                                std::string_view miner) override {
    if (auto r = record(ctx, "indexMinerRedeem", fmt::format("{}, {}", redeemAt, miner)); !r) {
      return r;
    }
    // The key carries the time and the miner, and the value is a one-byte marker. Repeating a call
    // with the same pair adds a log line but no second entry.
    keeper_.store(ctx).set(minerRedeemKey(redeemAt, miner), Bytes{0x01});
    return {};
  }
  Result<void> SweepPermanentSubsidies(const chain::Context& ctx, int64_t now) override {
    return record(ctx, "SweepPermanentSubsidies", fmt::format("{}", now));
  }
  Result<math::Int> releaseDeferredMinerFees(const chain::Context& ctx, int64_t now) override {
    if (auto r = record(ctx, "releaseDeferredMinerFees", fmt::format("{}", now)); !r) {
      return fail(r.error());
    }
    return math::Int();
  }
  Result<void> CheckSolvencyIfDue(const chain::Context& ctx) override {
    return record(ctx, "CheckSolvencyIfDue", "");
  }
  // Scripted amounts of the deferred-fee close and forfeit; both clear the tranches.
  math::Int settledAtClose;
  math::Int forfeited;
  Result<math::Int> settleDeferredMinerFeesAtClose(const chain::Context& ctx,
                                                   v1::Intent& intent) override {
    if (auto r = record(ctx, "settleDeferredMinerFeesAtClose", intent.intent_id()); !r) {
      return fail(r.error());
    }
    // Changes the caller's intent in memory without storing it, so the caller has to save it.
    // After a scripted failure the tranches are still there. The returned amount is the preset
    // one, not a sum over the tranches.
    intent.clear_release_tranches();
    return settledAtClose;
  }
  Result<math::Int> forfeitDeferredMinerFee(const chain::Context& ctx,
                                            v1::Intent& intent) override {
    if (auto r = record(ctx, "forfeitDeferredMinerFee", intent.intent_id()); !r) {
      return fail(r.error());
    }
    intent.clear_release_tranches();
    return forfeited;
  }
  // Scripted outcome of an early termination; the refund is paid to the intent's user from
  // module "storage", added to refunded_fee, and the tranches are cleared.
  EarlyTermination earlyTermination;
  // The order keeps the intent unchanged on failure: log and script, decode the user, pay through
  // the bank, then edit refunded_fee and the tranches. feeBps is only logged; the refund comes
  // from earlyTermination and is not derived from the rate.
  Result<EarlyTermination> refundEarlyTerminationFee(const chain::Context& ctx, v1::Intent& intent,
                                                     uint32_t feeBps) override {
    if (auto r = record(ctx, "refundEarlyTerminationFee",
                        fmt::format("{}, {}", intent.intent_id(), feeBps));
        !r) {
      return fail(r.error());
    }
    const EarlyTermination out = earlyTermination;
    // Without a positive refund the user address is not decoded, so an undecodable user causes no
    // error then.
    if (out.refund.sign() > 0) {
      auto user = chain::accAddressFromBech32(intent.user());
      if (!user) {
        return fail(chain::wrapf(ErrInvalidRequest, "invalid intent user: {}", intent.user()));
      }
      if (auto r = keeper_.Bank().SendCoinsFromModuleToAccount(ctx, kStorageModuleAccount, *user,
                                                               keeper_.escrowCoinsInt(out.refund));
          !r) {
        return fail(r.error());
      }
      // Adds to earlier refunds: 100 already refunded and a refund of 40 give 140. It follows the
      // transfer so that a failed payment is not counted.
      intent.set_refunded_fee(
          amountText(Amount(amountOf(intent.refunded_fee()).value() + out.refund)));
    }
    intent.clear_release_tranches();
    return out;
  }
  // Scripted part of the beneficiaries' payout left unpaid; as in the real payout, the total
  // still counts it.
  math::Int beneficiaryUnpaid;
  Result<BeneficiaryPayout> payFeeBeneficiaries(const chain::Context& ctx,
                                                const math::Int& foundation,
                                                const math::Int& validator,
                                                const math::Int& retrieval) override {
    if (auto r = record(ctx, "payFeeBeneficiaries",
                        fmt::format("{}, {}, {}", foundation.toString(), validator.toString(),
                                    retrieval.toString()));
        !r) {
      return fail(r.error());
    }
    // No coins move. The unpaid part is reported beside the total and not subtracted from it:
    // parts of 5, 3 and 2 with beneficiaryUnpaid at 4 return {10, 4}.
    return BeneficiaryPayout{foundation + validator + retrieval, beneficiaryUnpaid};
  }
  // Splits by receipt count per miner in address order, the last taking the remainder.
  Result<MinerShareSplit> minerShares(const chain::Context& ctx, std::string_view intentId,
                                      const math::Int& amount) override {
    if (auto r = record(ctx, "minerShares", fmt::format("{}, {}", intentId, amount.toString()));
        !r) {
      return fail(r.error());
    }
    std::map<std::string, int64_t> counts;
    int64_t all = 0;
    // Returning false keeps the walk going to the intent's last receipt. A miner counts once per
    // receipt, so two shards weigh twice as much as one.
    auto walk = keeper_.IterateIntentReceipts(ctx, intentId, [&](const v1::MinerReceipt& rc) {
      ++counts[rc.miner_address()];
      ++all;
      return false;
    });
    if (!walk) return fail(walk.error());
    MinerShareSplit out;
    // Also keeps the division by all below from dividing by zero. The result then has no shares,
    // and shared is not set.
    if (all == 0 || amount.sign() <= 0) return out;
    math::Int left = amount;
    size_t n = 0;
    for (const auto& [miner, count] : counts) {
      // Multiplying before dividing limits the rounding loss, and giving the last miner what is
      // left makes the shares add up to amount. With amount 5 and receipt counts 2 and 1, the
      // first miner gets 5 * 2 / 3 = 3 and the last gets 2.
      const math::Int share =
          ++n == counts.size() ? left : (amount * math::Int(count)) / math::Int(all);
      left -= share;
      out.shares[miner] = share;
      out.total += share;
    }
    out.shared = true;
    return out;
  }
  Result<math::Int> deferMinerFee(const chain::Context& ctx, v1::Intent& intent, int64_t start,
                                  int64_t end,
                                  const std::map<std::string, math::Int>& shares) override {
    // Summed before recording because the total is one of the logged arguments.
    math::Int total;
    for (const auto& [miner, share] : shares) total += share;
    if (auto r =
            record(ctx, "deferMinerFee",
                   fmt::format("{}, {}, {}, {}", intent.intent_id(), start, end, total.toString()));
        !r) {
      return fail(r.error());
    }
    // An empty map or shares that sum to zero add no tranche; the call is logged and succeeds.
    if (total.sign() <= 0) return total;
    // The tranche's total equals the sum of the shares written below in address order, with
    // nothing released yet. Start and end are taken as given, and saving the intent is left to the
    // caller.
    auto* tranche = intent.add_release_tranches();
    tranche->set_start_unix(start);
    tranche->set_end_unix(end);
    tranche->set_total(total.toString());
    tranche->set_released("0");
    for (const auto& [miner, share] : shares) {
      auto* s = tranche->add_shares();
      s->set_miner_address(miner);
      s->set_share(share.toString());
    }
    return total;
  }
  Result<void> ArmPermanentSubsidy(const chain::Context& ctx, int64_t now,
                                   const v1::Intent& intent) override {
    return record(ctx, "ArmPermanentSubsidy", fmt::format("{}, {}", now, intent.intent_id()));
  }

  // --- repair ---
  Result<void> SweepRepairTasks(const chain::Context& ctx, int64_t now) override {
    // The four repair calls log and run scripts but change nothing themselves, so a test that
    // needs a task or a drain to move on scripts the write.
    return record(ctx, "SweepRepairTasks", fmt::format("{}", now));
  }
  Result<void> SweepMinerDrains(const chain::Context& ctx, int64_t now) override {
    return record(ctx, "SweepMinerDrains", fmt::format("{}", now));
  }
  Result<void> CompleteDueMinerDrains(const chain::Context& ctx, int64_t now) override {
    return record(ctx, "CompleteDueMinerDrains", fmt::format("{}", now));
  }
  Result<void> maybeScheduleRepair(const chain::Context& ctx, const v1::Challenge& challenge,
                                   int64_t now) override {
    return record(ctx, "maybeScheduleRepair", fmt::format("{}, {}", challenge.challenge_id(), now));
  }

  // --- upload sessions and collections ---
  Result<v1::UploadSession> uploadSessionForCreate(const chain::Context& ctx,
                                                   std::string_view sessionId,
                                                   std::string_view owner) override {
    // The owner is logged but not compared with the session's owner; a test of an ownership
    // refusal scripts the error under this name.
    if (auto r = record(ctx, "uploadSessionForCreate", fmt::format("{}, {}", sessionId, owner));
        !r) {
      return fail(r.error());
    }
    auto it = uploadSessions.find(sessionId);
    if (it == uploadSessions.end()) return failf("upload session {} not found", sessionId);
    return it->second;
  }
  // Does the same lookup as the create variant, under its own name so that the two paths can be
  // told apart in the log and scripted separately.
  Result<v1::UploadSession> uploadSessionForSettle(const chain::Context& ctx,
                                                   std::string_view sessionId,
                                                   std::string_view owner) override {
    if (auto r = record(ctx, "uploadSessionForSettle", fmt::format("{}, {}", sessionId, owner));
        !r) {
      return fail(r.error());
    }
    auto it = uploadSessions.find(sessionId);
    if (it == uploadSessions.end()) return failf("upload session {} not found", sessionId);
    return it->second;
  }
  Result<v1::UploadSession> drawUploadSessionFee(const chain::Context& ctx,
                                                 const v1::UploadSession& session,
                                                 const math::Int& amount) override {
    if (auto r = record(ctx, "drawUploadSessionFee",
                        fmt::format("{}, {}", session.session_id(), amount.toString()));
        !r) {
      return fail(r.error());
    }
    // Starts from the session passed in, not from the map entry, and then replaces that entry
    // whole. Pass the latest copy, or changes made since it was read are lost. A fee_remaining of
    // 500 and an amount of 120 leave 380.
    v1::UploadSession next = session;
    next.set_fee_remaining(amountText(Amount(amountOf(session.fee_remaining()).value() - amount)));
    uploadSessions[next.session_id()] = next;
    return next;
  }
  Result<void> SetUploadSession(const chain::Context& ctx,
                                const v1::UploadSession& session) override {
    if (auto r = record(ctx, "SetUploadSession", session.session_id()); !r) return r;
    uploadSessions[session.session_id()] = session;
    return {};
  }
  Result<void> SweepExpiredUploadSessions(const chain::Context& ctx) override {
    return record(ctx, "SweepExpiredUploadSessions", "");
  }
  // An optional cannot carry an error, so the script's result is ignored. To make the lookup miss,
  // leave the id out of collections.
  std::optional<v1::DataCollection> GetCollection(const chain::Context& ctx,
                                                  std::string_view collectionId) override {
    (void)record(ctx, "GetCollection", std::string(collectionId));
    auto it = collections.find(collectionId);
    if (it == collections.end()) return std::nullopt;
    return it->second;
  }
  // Key envelopes by id; the by-intent walk visits them in id order.
  std::map<std::string, v1::KeyEnvelope, std::less<>> envelopes;
  std::optional<v1::UploadSession> GetUploadSession(const chain::Context& ctx,
                                                    std::string_view sessionId) override {
    (void)record(ctx, "GetUploadSession", std::string(sessionId));
    auto it = uploadSessions.find(sessionId);
    // An empty id means no session, even if the map has an entry under it; the create and settle
    // lookups make no such exception.
    if (sessionId.empty() || it == uploadSessions.end()) return std::nullopt;
    return it->second;
  }
  // Scripted counts of the owner clean-up.
  uint64_t envelopesRevoked = 0;
  uint64_t recordsDropped = 0;
  Result<uint64_t> revokeOwnerEnvelopes(const chain::Context& ctx, std::string_view intentId,
                                        std::string_view previousOwner) override {
    if (auto r =
            record(ctx, "revokeOwnerEnvelopes", fmt::format("{}, {}", intentId, previousOwner));
        !r) {
      return fail(r.error());
    }
    // The count is preset and the envelopes map is left as it is, so the two need not agree.
    return envelopesRevoked;
  }
  Result<uint64_t> DropRecordsForIntent(const chain::Context& ctx, std::string_view intentId,
                                        std::string_view user) override {
    if (auto r = record(ctx, "DropRecordsForIntent", fmt::format("{}, {}", intentId, user)); !r) {
      return fail(r.error());
    }
    return recordsDropped;
  }
  Result<void> creditUploadSessionFee(const chain::Context& ctx, std::string_view sessionId,
                                      const math::Int& amount) override {
    if (auto r = record(ctx, "creditUploadSessionFee",
                        fmt::format("{}, {}", sessionId, amount.toString()));
        !r) {
      return r;
    }
    auto it = uploadSessions.find(sessionId);
    // An empty id, an amount of zero or less, or an unknown session is a successful no-op, not an
    // error.
    if (sessionId.empty() || amount.sign() <= 0 || it == uploadSessions.end()) return {};
    // Works on the stored entry, unlike drawUploadSessionFee, which starts from the caller's copy:
    // 380 left and a credit of 20 become 400.
    it->second.set_fee_remaining(
        amountText(Amount(amountOf(it->second.fee_remaining()).value() + amount)));
    return {};
  }
  Result<void> sessionIntentSettled(const chain::Context& ctx,
                                    std::string_view sessionId) override {
    if (auto r = record(ctx, "sessionIntentSettled", std::string(sessionId)); !r) return r;
    auto it = uploadSessions.find(sessionId);
    // The counter stops at 0 however often a session is settled, and an unknown id passes quietly.
    if (it != uploadSessions.end() && it->second.open_intents() > 0) {
      it->second.set_open_intents(it->second.open_intents() - 1);
    }
    return {};
  }
  Result<void> IterateEnvelopesByIntent(
      const chain::Context& ctx, std::string_view intentId,
      const std::function<bool(const v1::KeyEnvelope&)>& fn) override {
    if (auto r = record(ctx, "IterateEnvelopesByIntent", std::string(intentId)); !r) return r;
    for (const auto& [id, env] : envelopes) {
      // The id is compared first, so fn sees just the matching envelopes, and true from fn ends
      // the walk. fn must not delete the envelope it is given: erasing the current map element
      // invalidates the loop's iterator. Collect first and call DeleteKeyEnvelope after the walk.
      if (env.intent_id() == intentId && fn(env)) break;
    }
    return {};
  }
  Result<void> IterateEnvelopesByShare(
      const chain::Context& ctx, std::string_view shareId,
      const std::function<bool(const v1::KeyEnvelope&)>& fn) override {
    if (auto r = record(ctx, "IterateEnvelopesByShare", std::string(shareId)); !r) return r;
    for (const auto& [id, env] : envelopes) {
      if (env.share_id() == shareId && fn(env)) break;
    }
    return {};
  }
  Result<void> DeleteKeyEnvelope(const chain::Context& ctx,
                                 const v1::KeyEnvelope& envelope) override {
    if (auto r = record(ctx, "DeleteKeyEnvelope", envelope.envelope_id()); !r) return r;
    envelopes.erase(envelope.envelope_id());
    return {};
  }

  // --- genesis ---
  Result<void> migrateSlashPolicyOnce(const chain::Context& ctx) override {
    return record(ctx, "migrateSlashPolicyOnce", "");
  }
  Result<void> InitGenesis(const chain::Context& ctx, const v1::GenesisState& state) override {
    if (auto r = record(ctx, "InitGenesis", ""); !r) return r;
    // Stores the params and ignores the rest of the state, so an export after this gives back the
    // params with the other fields at their defaults.
    return keeper_.SetParams(ctx, state.params());
  }
  Result<v1::GenesisState> ExportGenesis(const chain::Context& ctx) override {
    if (auto r = record(ctx, "ExportGenesis", ""); !r) return fail(r.error());
    v1::GenesisState state;
    auto params = keeper_.GetParams(ctx);
    if (!params) return fail(params.error());
    *state.mutable_params() = *params;
    return state;
  }
  Result<void> validateGenesisState(const v1::GenesisState&) override {
    // Logged by hand because this call gets no context and so cannot go through record. For the
    // same reason a scripted step is not run: the presence of an entry under this name is enough
    // to make the call fail.
    calls.push_back("validateGenesisState()");
    if (auto it = script.find("validateGenesisState"); it != script.end()) {
      return fail(Error("scripted genesis cross-check failure"));
    }
    return {};
  }

  // --- deal sweeps ---
  Result<void> SweepExpiredIntents(const chain::Context& ctx, int64_t now) override {
    return record(ctx, "SweepExpiredIntents", fmt::format("{}", now));
  }
  Result<void> SweepIntentPurges(const chain::Context& ctx) override {
    return record(ctx, "SweepIntentPurges", "");
  }

  // --- proofs ---
  Result<ChallengeGenState> startChallengeGen(const chain::Context& ctx, std::string_view epochId,
                                              uint64_t seed, std::string_view closedEpochId,
                                              std::string_view distributed) override {
    if (auto r = record(ctx, "startChallengeGen",
                        fmt::format("{}, {}, {}, {}", epochId, seed, closedEpochId, distributed));
        !r) {
      return fail(r.error());
    }
    ChallengeGenState state;
    state.epochId = std::string(epochId);
    state.seed = seed;
    state.count = challengeCount;
    state.roll = {std::string(closedEpochId), std::string(distributed)};
    // Makes the key exist for code that checks for it. The value is an empty JSON object and not
    // an encoding of state, so the epoch, seed and count are found in the return value.
    keeper_.store(ctx).set(singletonKey(kChallengeGenStateKey), Bytes{'{', '}'});
    return state;
  }
  // Marks the challenge expired and stores it, as the real expiry does first.
  std::function<Result<void>(const chain::Context&, const v1::Challenge&)> onExpireChallenge;
  Result<void> expireChallenge(const chain::Context& ctx, const v1::Challenge& challenge) override {
    if (auto r = record(ctx, "expireChallenge", challenge.challenge_id()); !r) return r;
    // Unlike a scripted step, this hook also receives the challenge, so it can update the right
    // record. Without a hook the challenge stays as it is.
    if (onExpireChallenge) return onExpireChallenge(ctx, challenge);
    return {};
  }
  Result<void> sweepRetrievalProbeGen(const chain::Context& ctx) override {
    return record(ctx, "sweepRetrievalProbeGen", "");
  }

 private:
  // Logs before looking for a script, so a call whose step fails or throws is still in calls, and
  // calls the step makes on this object come after its own entry. A script entry must hold a
  // callable, because invoking an empty std::function throws. The name SweepMinerRedemptions with
  // args "50, 10" is logged as SweepMinerRedemptions(50, 10).
  Result<void> record(const chain::Context& ctx, std::string_view name, std::string args) {
    calls.push_back(fmt::format("{}({})", name, args));
    if (auto it = script.find(name); it != script.end()) return it->second(ctx);
    return {};
  }

  Keeper keeper_;
};

}  // namespace korvel::storage::testing
