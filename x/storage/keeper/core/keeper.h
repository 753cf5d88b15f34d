#pragma once
// The storage keeper: the one object through which every storage handler, query and block hook
// reaches the module's store and the framework. It owns no state of its own (everything lives
// in the store) and is copied freely; the host builds it and sets the two late fields before
// the first block.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/accounts.h"
#include "chain/bank.h"
#include "chain/coins.h"
#include "chain/context.h"
#include "chain/feegrant.h"
#include "chain/logger.h"
#include "chain/router.h"
#include "chain/staking.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/indexes.h"
#include "x/storage/keeper/core/receipts.h"
#include "x/storage/keeper/core/reservations.h"
#include "x/storage/keeper/core/services.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

// Reads an agent key of the agent-key module, which implements it.
class AgentKeyLookup {
 public:
  virtual ~AgentKeyLookup() = default;
  virtual std::optional<agentkey::v1::AgentKey> GetKey(const chain::Context& ctx,
                                                       std::string_view agent) const = 0;
};

// Amounts the keeper package fixes, in wei.
math::Int LegacyDelegationMinimumWei();          // 1,000 KVL
math::Int GenesisSupplyTargetWei();              // 5,000,000,000 KVL
math::Int TestnetSupplyAdditionWei();            // 2,000,000,000 KVL
std::array<math::Int, 4> PoolSplitWeightsWei();  // 3e9, 750e6, 500e6, 500e6 KVL
math::Int AirdropShareCapWei();                  // 250,000,000 KVL

// Module accounts the keeper moves coins between.
inline constexpr std::string_view kStorageModuleAccount = "storage";
inline constexpr std::string_view kFeePoolModuleAccount = "feepool";

// An intent's standing for rewards: its header and whether its receipts count.
struct RewardStanding {
  v1::Intent header;
  bool found = false;
  bool counts = false;
};

struct PendingUsageTotals {
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool operator==(const PendingUsageTotals&) const = default;
};

struct EligibleMinerCount {
  int64_t count = 0;
  bool capped = false;
};

class Keeper {
 public:
  template <class T>
  using Visit = std::function<bool(const T&)>;  // returns true to stop

  Keeper(const chain::StoreKey& storeKey, chain::BankKeeper& bank,
         const chain::AccountKeeper& accounts, chain::StakingKeeper& staking,
         const chain::MsgServiceRouter* router, std::string authority, std::string feeDenom,
         int64_t challengeBatch = 0);

  // --- host wiring ---
  void SetFeeGrantKeeper(chain::FeeGrantKeeper& feeGrant) { feeGrant_ = &feeGrant; }
  void SetAgentKeyLookup(const AgentKeyLookup& agentKeys) { agentKeys_ = &agentKeys; }
  // The subsystems beside the keeper; the host owns them.
  void SetNeighbourServices(const NeighbourServices& services) { services_ = services; }
  // The block context's logger with "module" = "x/storage".
  chain::Logger Logger(const chain::Context& ctx) const;
  const std::string& Authority() const { return authority_; }
  const std::string& FeeDenom() const { return feeDenom_; }
  chain::BankKeeper& Bank() const { return *bank_; }

  const chain::StoreKey& storeKey() const { return *storeKey_; }
  const chain::AccountKeeper& accounts() const { return *accounts_; }
  chain::StakingKeeper& staking() const { return *staking_; }
  const chain::MsgServiceRouter* router() const { return router_; }
  chain::FeeGrantKeeper* feeGrant() const { return feeGrant_; }
  const AgentKeyLookup* agentKeys() const { return agentKeys_; }
  // Each fails with "storage keeper: <subsystem> services are not wired" when the host left
  // that subsystem out.
  Result<EmissionServices*> emission() const;
  Result<PaymentServices*> payments() const;
  Result<RepairServices*> repair() const;
  Result<SessionServices*> sessions() const;
  Result<GenesisServices*> genesis() const;
  Result<DealSweeps*> dealSweeps() const;
  Result<ProofSteps*> proofSteps() const;
  // The per-block challenge generation budget; 0 or below means 500.
  int64_t challengeBatch() const { return challengeBatch_ > 0 ? challengeBatch_ : 500; }
  const Indexes& indexes() const { return idx_; }
  chain::KVStore& store(const chain::Context& ctx) const { return ctx.store(*storeKey_); }

  // --- parameters and pools ---
  // The defaults when none are stored (as they are); else the stored set with the default
  // service fees when all 13 are unset or zero, normalised. A record that does not decode is
  // the error.
  Result<v1::Params> GetParams(const chain::Context& ctx) const;
  // Stores the set as given, then rebuilds the network miner totals from a normalised copy.
  Result<void> SetParams(const chain::Context& ctx, const v1::Params& params) const;
  Result<v1::RewardPools> GetRewardPools(const chain::Context& ctx) const;
  Result<void> SetRewardPools(const chain::Context& ctx, const v1::RewardPools& pools) const;

  // --- intents ---
  // Keeps the owner and file-root entries, the time indexes and the pending usage in step.
  Result<void> SetIntent(const chain::Context& ctx, const v1::Intent& intent) const;
  // Absent or undecodable: nothing.
  std::optional<v1::Intent> GetIntent(const chain::Context& ctx, std::string_view intentId) const;
  std::optional<v1::Intent> GetIntentHeader(const chain::Context& ctx,
                                            std::string_view intentId) const;
  void IterateIntents(const chain::Context& ctx, const Visit<v1::Intent>& fn) const;
  void IterateIntentHeaders(const chain::Context& ctx, const Visit<v1::Intent>& fn) const;
  // "intent_" + hex SHA-256 of "signer|fileRoot|height|counter"; the counter moves on by one.
  std::string NextIntentID(const chain::Context& ctx, std::string_view signer,
                           std::string_view fileRoot) const;

  // --- miners and providers ---
  // Also moves the network totals from the previous record's weights to the new one's.
  Result<void> SetMiner(const chain::Context& ctx, const v1::Miner& miner) const;
  std::optional<v1::Miner> GetMiner(const chain::Context& ctx, std::string_view address) const;
  void IterateMiners(const chain::Context& ctx, const Visit<v1::Miner>& fn) const;
  Result<void> SetProvider(const chain::Context& ctx,
                           const v1::StorageProviderRecord& provider) const;
  std::optional<v1::StorageProviderRecord> GetProvider(const chain::Context& ctx,
                                                       std::string_view address) const;

  // --- records the indexes point at ---
  std::optional<v1::Challenge> GetChallenge(const chain::Context& ctx,
                                            std::string_view challengeId) const;
  void IterateChallenges(const chain::Context& ctx, const Visit<v1::Challenge>& fn) const;
  std::optional<v1::RepairTask> GetRepairTask(const chain::Context& ctx,
                                              std::string_view taskId) const;
  void IterateRepairTasks(const chain::Context& ctx, const Visit<v1::RepairTask>& fn) const;

  // --- fees ---
  // Moves a positive fee from payer to "feepool" and emits the service_fee event; a failed
  // transfer is 1105 wrapped "service fee: <bank error>".
  Result<void> chargeServiceFee(const chain::Context& ctx, BytesView payer,
                                const Amount& fee) const;
  // The same from the module account "storage".
  Result<void> chargeServiceFeeFromModule(const chain::Context& ctx, const Amount& fee) const;
  // One coin of the fee denomination; zero gives no coin; negative throws (aborts the message).
  chain::Coins escrowCoinsInt(const math::Int& amount) const;

  // --- secondary indexes ---
  Result<void> indexIntent(const chain::Context& ctx, const v1::Intent& intent) const;
  Result<void> removeIntentIndexes(const chain::Context& ctx, const v1::Intent& intent) const;
  Result<void> indexReceipt(const chain::Context& ctx, const v1::MinerReceipt& receipt) const;
  Result<void> indexChallenge(const chain::Context& ctx, const v1::Challenge& challenge) const;
  // The hash is normalised here; a missing entry is nothing.
  Result<std::optional<ShardRef>> getMinerShardRef(const chain::Context& ctx,
                                                   std::string_view miner,
                                                   std::string_view intentId,
                                                   std::string_view shardHash) const;
  // Both counts 0 removes the entry.
  Result<void> setMinerShardRef(const chain::Context& ctx, std::string_view miner,
                                std::string_view intentId, std::string_view shardHash,
                                const ShardRef& ref) const;
  // Whether the reference became active from zero.
  Result<bool> addShardRef(const chain::Context& ctx, std::string_view miner,
                           std::string_view intentId, std::string_view shardHash,
                           bool counts) const;
  // Whether the reference's last activation ended.
  Result<bool> removeShardRef(const chain::Context& ctx, std::string_view miner,
                              std::string_view intentId, std::string_view shardHash,
                              bool deactivate) const;
  // +1 when it became active from zero, -1 when its last activation ended, else 0.
  Result<int> setShardRefActive(const chain::Context& ctx, std::string_view miner,
                                std::string_view intentId, std::string_view shardHash,
                                bool on) const;
  bool segmentHasReceipt(const chain::Context& ctx, std::string_view intentId,
                         uint32_t segment) const;
  // Whether the segment held no receipt before.
  Result<bool> addReceiptSegment(const chain::Context& ctx, std::string_view intentId,
                                 uint32_t segment) const;
  Result<void> removeReceiptSegment(const chain::Context& ctx, std::string_view intentId,
                                    uint32_t segment) const;
  std::optional<v1::MinerReceipt> getReceiptFromKey(const chain::Context& ctx,
                                                    const ReceiptSlot& slot) const;

  Result<void> IterateUserIntents(const chain::Context& ctx, std::string_view user,
                                  const Visit<v1::Intent>& fn) const;
  Result<std::vector<std::string>> IntentsByFileRoot(const chain::Context& ctx,
                                                     std::string_view fileRoot) const;
  // Segment, then shard ascending; a receipt that does not decode ends the walk with the error.
  Result<void> IterateIntentReceipts(const chain::Context& ctx, std::string_view intentId,
                                     const Visit<v1::MinerReceipt>& fn) const;
  Result<void> IterateChallengesByEpoch(const chain::Context& ctx, std::string_view epochId,
                                        const Visit<v1::Challenge>& fn) const;
  Result<void> IterateChallengesByMiner(const chain::Context& ctx, std::string_view miner,
                                        const Visit<v1::Challenge>& fn) const;
  Result<void> IterateShardReceipts(const chain::Context& ctx, std::string_view shardHash,
                                    const Visit<v1::MinerReceipt>& fn) const;
  Result<void> IterateMinerReceipts(const chain::Context& ctx, std::string_view miner,
                                    const Visit<v1::MinerReceipt>& fn) const;
  Result<void> iterateDrainTasks(const chain::Context& ctx, std::string_view miner,
                                 const Visit<v1::RepairTask>& fn) const;

  // Rebuilds every collection from the raw records (genesis import; host entry point).
  Result<void> BackfillIndexes(const chain::Context& ctx) const;

  // --- receipts and stored-byte accounting ---
  // appendReceipt with no intent and no batch.
  Result<void> AppendReceipt(const chain::Context& ctx, const v1::MinerReceipt& receipt) const;
  Result<void> appendReceipt(const chain::Context& ctx, const v1::MinerReceipt& receipt,
                             const v1::Intent* intent, ReceiptBatch* batch) const;
  Result<void> applyReceiptBatch(const chain::Context& ctx, const ReceiptBatch* batch) const;
  std::optional<v1::MinerReceipt> GetReceipt(const chain::Context& ctx, std::string_view intentId,
                                             int32_t segmentIndex, int32_t shardIndex) const;
  // Whether a receipt was stored in the receipt's slot (and is now gone).
  Result<bool> DeleteReceipt(const chain::Context& ctx, const v1::MinerReceipt& receipt) const;
  void IterateReceipts(const chain::Context& ctx, const Visit<v1::MinerReceipt>& fn) const;
  Result<void> clearDeliveryHealth(const chain::Context& ctx, std::string_view miner) const;

  RewardStanding intentForRewards(const chain::Context& ctx, std::string_view intentId) const;
  bool receiptCountsForRewards(const chain::Context& ctx, const v1::MinerReceipt& receipt) const;
  bool receiptCountsForRewardsFromIntent(const chain::Context& ctx, const v1::Intent& intent,
                                         const v1::MinerReceipt& receipt) const;

  // Subtractions stop at 0, additions saturate; may return a degraded miner to "active".
  Result<void> adjustMinerBytes(const chain::Context& ctx, std::string_view miner,
                                int64_t usedDelta, int64_t storedDelta) const;
  // Switches the reward standing of every receipt of the intent.
  Result<void> adjustIntentStoredBytes(const chain::Context& ctx, std::string_view intentId,
                                       bool on) const;
  void adjustMinerAggregates(const chain::Context& ctx, bool hadPrevious, const v1::Params& params,
                             const v1::Miner& previous, const v1::Miner& next) const;
  void RebuildMinerAggregates(const chain::Context& ctx, const v1::Params& params) const;
  // The 8-byte total under a one-byte key; nothing unless exactly 8 bytes are stored.
  std::optional<uint64_t> aggregate(const chain::Context& ctx, uint8_t key) const;
  void setAggregate(const chain::Context& ctx, uint8_t key, uint64_t value) const;
  // Present totals move from previous to next; absent ones stay absent.
  void adjustAggregate(const chain::Context& ctx, uint8_t key, uint64_t previous,
                       uint64_t next) const;

  // --- assignment reservations ---
  // Reserves every assignment not in settled (all when settled is null) and files the intent.
  Result<void> reserveIntentAssignments(const chain::Context& ctx, const SlotSet* settled,
                                        const v1::Intent& intent) const;
  Result<void> releaseIntentReservations(const chain::Context& ctx, const v1::Intent& intent) const;
  Result<void> releaseMinerReservation(const chain::Context& ctx, std::string_view miner,
                                       int64_t bytes) const;
  Result<SlotSet> settledSlotsForIntent(const chain::Context& ctx, std::string_view intentId) const;
  Result<void> rebuildIntentReservations(const chain::Context& ctx) const;

  // --- intent time indexes, pending usage, coverage ---
  // expires_at_unix + expired_retention_seconds, or 0 when either is not positive or the
  // parameters cannot be read.
  int64_t retentionDeleteAt(const chain::Context& ctx, const v1::Intent& intent) const;
  Result<void> syncIntentMeta(const chain::Context& ctx, bool hadPrevious,
                              const v1::Intent& previous, const v1::Intent& next) const;
  PendingUsageTotals PendingUsage(const chain::Context& ctx, std::string_view user) const;
  Result<void> adjustPendingUsage(const chain::Context& ctx, std::string_view user,
                                  int64_t countDelta, int64_t bytesDelta) const;
  EligibleMinerCount countAssignmentEligibleMiners(const chain::Context& ctx, int64_t need) const;
  // 1110 "deal is not fully committed" with the first failing segment's detail.
  Result<void> requireSegmentCoverage(const chain::Context& ctx, const v1::Intent& intent) const;

 private:
  Result<void> iterateChallengesFrom(const chain::Context& ctx,
                                     const coll::KeySet<std::pair<std::string, std::string>>& set,
                                     std::string_view arg, bool byEpoch,
                                     const Visit<v1::Challenge>& fn) const;
  Result<void> iterateSlotReceipts(const chain::Context& ctx,
                                   const coll::KeySet<std::pair<std::string, ReceiptSlot>>& set,
                                   std::string_view arg, bool byShard,
                                   const Visit<v1::MinerReceipt>& fn) const;
  Result<void> backfillReceiptSegments(const chain::Context& ctx) const;
  Result<void> backfillMinerShardRefs(const chain::Context& ctx) const;
  Result<void> backfillReceiptOrdinals(const chain::Context& ctx) const;
  Result<void> backfillDrainIndexes(const chain::Context& ctx) const;
  Result<void> chargeFee(const chain::Context& ctx, const Amount& fee, BytesView payer,
                         bool fromModule) const;

  const chain::StoreKey* storeKey_;
  chain::BankKeeper* bank_;
  const chain::AccountKeeper* accounts_;
  chain::StakingKeeper* staking_;
  const chain::MsgServiceRouter* router_;
  std::string authority_;
  std::string feeDenom_;
  Indexes idx_;
  chain::FeeGrantKeeper* feeGrant_ = nullptr;
  const AgentKeyLookup* agentKeys_ = nullptr;
  NeighbourServices services_;
  int64_t challengeBatch_ = 0;
};

// Storage records through the record codec: amounts checked and written, then the bytes.
Result<Bytes> encodeStored(const google::protobuf::Message& record);

}  // namespace korvel::storage
