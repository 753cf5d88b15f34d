#pragma once
// What the storage keeper's handlers and block work call of the subsystems that live beside
// them: emission and rewards, deal payments, repair and drain, upload sessions, genesis and
// migrations, and the later deal and proof steps. Each is a narrow interface so a subsystem
// plugs in where it is built; the host wires them before the first block.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/genesis.pb.h"
#include "korvel/storage/v1/session.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/challenge_gen_state.h"

namespace korvel::storage {

// One step of an epoch's resumable reward distribution.
struct EpochDistributionStep {
  bool finished = false;
  std::optional<math::Int> distributed = {};  // none: the distribution paid nothing out
};

// Emission, epochs and mining rewards.
class EmissionServices {
 public:
  virtual ~EmissionServices() = default;
  // Sends a positive amount from module "storage" to the recipient; 0 or less does nothing.
  virtual Result<void> payOutInt(const chain::Context& ctx, BytesView recipient,
                                 const math::Int& amount) = 0;
  virtual Result<math::Int> EnsureVestingLiability(const chain::Context& ctx) = 0;
  virtual Result<void> RecordNetworkCapacityDay(const chain::Context& ctx) = 0;
  virtual Result<void> ReleasePerBlock(const chain::Context& ctx) = 0;
  virtual Result<int64_t> SweepVestingBuckets(const chain::Context& ctx, int64_t now,
                                              uint32_t vestingDays, int64_t limit) = 0;
  virtual Result<EpochDistributionStep> runEpochDistribution(const chain::Context& ctx,
                                                             const v1::Epoch& open) = 0;
  virtual Result<void> advanceEpochRoll(const chain::Context& ctx) = 0;
  virtual Result<void> finishEpochRoll(const chain::Context& ctx,
                                       const ChallengeGenState& state) = 0;
  // Announces a positive amount paid out of a pool ("korvel.storage.release"); 0 or less: nothing.
  virtual void emitRelease(const chain::Context& ctx, std::string_view pool,
                           std::string_view recipient, const math::Int& amount) = 0;
};

// Deal payments, funds and solvency.
class PaymentServices {
 public:
  virtual ~PaymentServices() = default;
  virtual Result<int64_t> SweepMinerRedemptions(const chain::Context& ctx, int64_t now,
                                                int64_t limit) = 0;
  // Files the miner in the stake-redemption queue at redeemAt.
  virtual Result<void> indexMinerRedeem(const chain::Context& ctx, int64_t redeemAt,
                                        std::string_view miner) = 0;
  virtual Result<void> SweepPermanentSubsidies(const chain::Context& ctx, int64_t now) = 0;
  virtual Result<math::Int> releaseDeferredMinerFees(const chain::Context& ctx, int64_t now) = 0;
  virtual Result<void> CheckSolvencyIfDue(const chain::Context& ctx) = 0;
  // At a deal's natural close moves its unreleased deferred miners' fee into vesting and clears
  // the intent's release tranches; returns the settled amount. The caller writes the intent.
  virtual Result<math::Int> settleDeferredMinerFeesAtClose(const chain::Context& ctx,
                                                           v1::Intent& intent) = 0;
  // Sends the intent's unreleased deferred miners' fee to the burn sink and clears its release
  // tranches; returns the forfeited amount. The caller writes the intent.
  virtual Result<math::Int> forfeitDeferredMinerFee(const chain::Context& ctx,
                                                    v1::Intent& intent) = 0;
  // What an early termination gives back of the intent's unreleased deferred miners' fee: the
  // refund paid to the intent's user and the fee (at most bps of its paid fee) sent to the burn
  // sink. Clears the release tranches and adds the refund to refunded_fee; the caller writes
  // the intent.
  struct EarlyTermination {
    math::Int refund;
    math::Int fee;
  };
  virtual Result<EarlyTermination> refundEarlyTerminationFee(const chain::Context& ctx,
                                                             v1::Intent& intent,
                                                             uint32_t feeBps) = 0;
  // Pays the foundation, validator and retrieval parts of a deal fee; the unpaid part stays
  // in the module for the caller to book.
  struct BeneficiaryPayout {
    math::Int total;
    math::Int unpaid;
  };
  virtual Result<BeneficiaryPayout> payFeeBeneficiaries(const chain::Context& ctx,
                                                        const math::Int& foundation,
                                                        const math::Int& validator,
                                                        const math::Int& retrieval) = 0;
  // The miners' part of a deal fee by the intent's receipts per miner address.
  struct MinerShareSplit {
    std::map<std::string, math::Int> shares;
    math::Int total;
    math::Int invalid;  // held by addresses that are not accounts
    bool shared = false;
  };
  virtual Result<MinerShareSplit> minerShares(const chain::Context& ctx, std::string_view intentId,
                                              const math::Int& amount) = 0;
  // Books the shares as pending release over [start, end] and appends the tranche to intent.
  virtual Result<math::Int> deferMinerFee(const chain::Context& ctx, v1::Intent& intent,
                                          int64_t start, int64_t end,
                                          const std::map<std::string, math::Int>& shares) = 0;
  // Files a permanent deal without expiry for its subsidy at now + the permanent term.
  virtual Result<void> ArmPermanentSubsidy(const chain::Context& ctx, int64_t now,
                                           const v1::Intent& intent) = 0;
};

// Repair tasks and miner drain.
class RepairServices {
 public:
  virtual ~RepairServices() = default;
  virtual Result<void> SweepRepairTasks(const chain::Context& ctx, int64_t now) = 0;
  virtual Result<void> SweepMinerDrains(const chain::Context& ctx, int64_t now) = 0;
  virtual Result<void> CompleteDueMinerDrains(const chain::Context& ctx, int64_t now) = 0;
  // Counts an unanswered storage challenge against its shard slot; enough timeouts open a
  // repair task for the slot.
  virtual Result<void> maybeScheduleRepair(const chain::Context& ctx,
                                           const v1::Challenge& challenge, int64_t now) = 0;
};

// Upload sessions and collections.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // The owner's active session that may take one more intent.
  virtual Result<v1::UploadSession> uploadSessionForCreate(const chain::Context& ctx,
                                                           std::string_view sessionId,
                                                           std::string_view owner) = 0;
  // The owner's session in a state that may still settle its intents' fees.
  virtual Result<v1::UploadSession> uploadSessionForSettle(const chain::Context& ctx,
                                                           std::string_view sessionId,
                                                           std::string_view owner) = 0;
  // Lowers the session's remaining fee by amount and stores it; the caller goes on with the
  // returned session.
  virtual Result<v1::UploadSession> drawUploadSessionFee(const chain::Context& ctx,
                                                         const v1::UploadSession& session,
                                                         const math::Int& amount) = 0;
  virtual Result<void> SetUploadSession(const chain::Context& ctx,
                                        const v1::UploadSession& session) = 0;
  virtual Result<void> SweepExpiredUploadSessions(const chain::Context& ctx) = 0;
  virtual std::optional<v1::DataCollection> GetCollection(const chain::Context& ctx,
                                                          std::string_view collectionId) = 0;
  // An empty id or an undecodable record is not found.
  virtual std::optional<v1::UploadSession> GetUploadSession(const chain::Context& ctx,
                                                            std::string_view sessionId) = 0;
  // Raises an existing session's remaining fee by a positive amount; otherwise nothing.
  virtual Result<void> creditUploadSessionFee(const chain::Context& ctx, std::string_view sessionId,
                                              const math::Int& amount) = 0;
  // One of the session's open intents is settled; the last one may close the session.
  virtual Result<void> sessionIntentSettled(const chain::Context& ctx,
                                            std::string_view sessionId) = 0;
  // The intent's key envelopes through the by-intent index, until fn returns true.
  virtual Result<void> IterateEnvelopesByIntent(
      const chain::Context& ctx, std::string_view intentId,
      const std::function<bool(const v1::KeyEnvelope&)>& fn) = 0;
  // The share's key envelopes in ascending envelope id (missing ones skipped), until fn
  // returns true; the index walk's error is returned.
  virtual Result<void> IterateEnvelopesByShare(
      const chain::Context& ctx, std::string_view shareId,
      const std::function<bool(const v1::KeyEnvelope&)>& fn) = 0;
  // Deletes the envelope and its by-intent and by-share entries.
  virtual Result<void> DeleteKeyEnvelope(const chain::Context& ctx,
                                         const v1::KeyEnvelope& envelope) = 0;
  // Revokes the intent's live envelopes that served the previous owner; how many.
  virtual Result<uint64_t> revokeOwnerEnvelopes(const chain::Context& ctx,
                                                std::string_view intentId,
                                                std::string_view previousOwner) = 0;
  // Deletes the user's collection records that point at the intent (and their children); how
  // many.
  virtual Result<uint64_t> DropRecordsForIntent(const chain::Context& ctx,
                                                std::string_view intentId,
                                                std::string_view user) = 0;
};

// Genesis import, export and validation, and the one-off migrations.
class GenesisServices {
 public:
  virtual ~GenesisServices() = default;
  virtual Result<void> migrateSlashPolicyOnce(const chain::Context& ctx) = 0;
  virtual Result<void> InitGenesis(const chain::Context& ctx, const v1::GenesisState& state) = 0;
  virtual Result<v1::GenesisState> ExportGenesis(const chain::Context& ctx) = 0;
  virtual Result<void> validateGenesisState(const v1::GenesisState& state) = 0;
};

// The deal life after commit: overdue intents and the purge queue.
class DealSweeps {
 public:
  virtual ~DealSweeps() = default;
  virtual Result<void> SweepExpiredIntents(const chain::Context& ctx, int64_t now) = 0;
  virtual Result<void> SweepIntentPurges(const chain::Context& ctx) = 0;
};

// Challenge generation, challenge expiry and retrieval probes.
class ProofSteps {
 public:
  virtual ~ProofSteps() = default;
  // Builds and stores a new generation state.
  virtual Result<ChallengeGenState> startChallengeGen(const chain::Context& ctx,
                                                      std::string_view epochId, uint64_t seed,
                                                      std::string_view closedEpochId,
                                                      std::string_view distributed) = 0;
  // Marks an open challenge expired (with its consequences) and stores it.
  virtual Result<void> expireChallenge(const chain::Context& ctx,
                                       const v1::Challenge& challenge) = 0;
  virtual Result<void> sweepRetrievalProbeGen(const chain::Context& ctx) = 0;
};

// The host owns the implementations; the keeper, copied freely, carries the pointers.
struct NeighbourServices {
  EmissionServices* emission = nullptr;
  PaymentServices* payments = nullptr;
  RepairServices* repair = nullptr;
  SessionServices* sessions = nullptr;
  GenesisServices* genesis = nullptr;
  DealSweeps* deals = nullptr;
  ProofSteps* proofs = nullptr;
};

}  // namespace korvel::storage
