#pragma once
// The moderation keeper: the module's store with its records and indexes, the parameters, the
// report-stake ledger and the report lists, and the actions on intents. It owns no state of
// its own and is copied freely; the host wires the three services before the first block.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/context.h"
#include "korvel/moderation/v1/genesis.pb.h"
#include "korvel/moderation/v1/moderation.pb.h"
#include "korvel/moderation/v1/params.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/korvel/keeper/expected_keepers.h"

namespace korvel::moderation {

inline constexpr std::string_view kModuleAccount = "korvel";

// Record actions and statuses.
inline constexpr std::string_view kActionFreeze = "freeze";
inline constexpr std::string_view kActionBlock = "block";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kActionRestore = "restore";
inline constexpr std::string_view kRecordActive = "active";
inline constexpr std::string_view kRecordExpired = "expired";
inline constexpr std::string_view kRecordWithdrawn = "withdrawn";
inline constexpr std::string_view kRecordBlocked = "blocked";
inline constexpr std::string_view kRecordDeleted = "deleted";
inline constexpr std::string_view kRecordRestored = "restored";

// Report statuses and stake statuses.
inline constexpr std::string_view kReportPending = "pending";
inline constexpr std::string_view kReportWithdrawn = "withdrawn";
inline constexpr std::string_view kReportUpheld = "upheld";
inline constexpr std::string_view kReportRejected = "rejected";
inline constexpr std::string_view kStakeLocked = "locked";
inline constexpr std::string_view kStakeRefunded = "refunded";
inline constexpr std::string_view kStakeForfeited = "forfeited";

// A list limit: below 1 is 200, above 1000 is 1000.
int clampQueryLimit(int limit);

// "mod_" + the first 8 bytes of SHA-256 of "action|intent|time|height" in hex.
std::string recordID(std::string_view action, std::string_view intentId, int64_t timeUnix,
                     int64_t height);

struct ShardLists {
  std::vector<std::string> hashes;  // distinct, ascending
  std::vector<std::string> cids;    // distinct, ascending
};

struct DepositRead {
  v1::ReportDeposit deposit;  // amounts always written
  bool found = false;         // false: derived from the pending reports
};

class Keeper {
 public:
  template <class T>
  using Visit = std::function<bool(const T&)>;  // returns true to stop

  Keeper(const chain::Codec& cdc, const chain::StoreKey& storeKey, std::string authority,
         const StorageKeeper* storage, const BankKeeper* bank, const MultisigKeeper* multisig,
         std::string denom);

  const std::string& Authority() const { return authority_; }
  const std::string& Denom() const { return denom_; }
  const chain::Codec& codec() const { return *cdc_; }
  chain::KVStore& store(const chain::Context& ctx) const { return ctx.store(*storeKey_); }
  const StorageKeeper& storage() const { return *storage_; }
  const BankKeeper& bank() const { return *bank_; }
  const MultisigKeeper& multisig() const { return *multisig_; }

  // --- parameters ---
  // The defaults when nothing is stored or the stored value does not decode.
  v1::Params GetParams(const chain::Context& ctx) const;
  Result<void> SetParams(const chain::Context& ctx, const v1::Params& params) const;
  // Validate, then the committee against the multisig module; plain error texts.
  Result<void> validateParams(const chain::Context& ctx, const v1::Params& params) const;
  Result<void> UpdateOperators(const chain::Context& ctx, std::string_view authority,
                               const google::protobuf::RepeatedPtrField<v1::Operator>& ops) const;
  Result<void> UpdateParams(const chain::Context& ctx, std::string_view authority,
                            const v1::Params& params) const;

  // --- records and indexes ---
  // Absent or undecodable: nothing.
  std::optional<v1::ModerationRecord> GetRecord(const chain::Context& ctx,
                                                std::string_view intentId) const;
  std::optional<v1::Report> GetReport(const chain::Context& ctx, std::string_view reportId) const;
  // Encode, drop the old value's index entries, write, index the new value.
  Result<void> SetRecord(const chain::Context& ctx, const v1::ModerationRecord& record) const;
  Result<void> SetReport(const chain::Context& ctx, const v1::Report& report) const;
  // Leaves the payload expiry queue and the counter alone; a missing report is nothing.
  void DeleteReport(const chain::Context& ctx, std::string_view reportId) const;
  void indexRecord(const chain::Context& ctx, const v1::ModerationRecord& record) const;
  void unindexRecord(const chain::Context& ctx, const v1::ModerationRecord& record) const;
  void indexReport(const chain::Context& ctx, const v1::Report& report) const;
  void unindexReport(const chain::Context& ctx, const v1::Report& report) const;
  // Records of the status index whose stored status is still that status, by intent id.
  void iterateRecordStatus(const chain::Context& ctx, std::string_view status,
                           const Visit<v1::ModerationRecord>& fn) const;
  // The reports an index prefix names, by report id; the index is trusted.
  void iterateReportIDs(const chain::Context& ctx, BytesView prefix,
                        const Visit<v1::Report>& fn) const;
  bool ModerationIndexesReady(const chain::Context& ctx) const;
  // Adds the index entries of every stored report and record; answers how many.
  Result<uint64_t> RebuildModerationIndexes(const chain::Context& ctx) const;
  Result<void> EnsureModerationIndexes(const chain::Context& ctx) const;

  // --- record lists and the blacklist ---
  std::vector<v1::ModerationRecord> ListRecords(const chain::Context& ctx, std::string_view status,
                                                int limit) const;
  std::optional<v1::BlacklistEntry> GetBlacklistEntry(const chain::Context& ctx,
                                                      std::string_view intentId) const;
  Result<void> SetBlacklistEntry(const chain::Context& ctx, const v1::BlacklistEntry& entry) const;
  void DeleteBlacklistEntry(const chain::Context& ctx, std::string_view intentId) const;
  std::vector<v1::BlacklistEntry> ListBlacklist(const chain::Context& ctx, int limit) const;

  // --- report lists ---
  std::vector<v1::Report> ListReports(const chain::Context& ctx, std::string_view status,
                                      int limit) const;
  // A limit below 1 means no limit.
  std::vector<v1::Report> ReportsByIntent(const chain::Context& ctx, std::string_view intentId,
                                          int limit) const;
  std::vector<v1::Report> ReportsByReporter(const chain::Context& ctx, std::string_view reporter,
                                            int limit) const;
  bool hasPendingReport(const chain::Context& ctx, std::string_view reporter,
                        std::string_view intentId) const;
  std::vector<v1::Report> pendingByReporter(const chain::Context& ctx,
                                            std::string_view reporter) const;

  // --- report stakes ---
  DepositRead GetDeposit(const chain::Context& ctx, std::string_view reporter) const;
  Result<void> SetDeposit(const chain::Context& ctx, const v1::ReportDeposit& deposit) const;
  Result<v1::ReportDeposit> DepositReportStake(const chain::Context& ctx, std::string_view reporter,
                                               std::string_view amount) const;
  Result<v1::ReportDeposit> WithdrawReportStake(const chain::Context& ctx,
                                                std::string_view reporter,
                                                std::string_view amount) const;
  Result<math::Int> reportLockAmount(const v1::Params& params) const;
  Result<void> lockStake(const chain::Context& ctx, std::string_view reporter,
                         const math::Int& lock) const;
  Result<void> settleStake(const chain::Context& ctx, bool refund, const v1::Report& report) const;
  Result<void> refundStake(const chain::Context& ctx, const v1::Report& report) const;
  Result<void> burnStake(const chain::Context& ctx, const v1::Report& report) const;
  chain::Coins stakeCoins(const math::Int& amount) const;
  math::Int pendingLockedByReporter(const chain::Context& ctx, std::string_view reporter) const;

  // --- filing, withdrawing and resolving reports ---
  // "rep_" + the first 8 bytes of SHA-256 of "reporter|intent|height|n"; moves the counter on.
  std::string nextReportID(const chain::Context& ctx, std::string_view reporter,
                           std::string_view intentId) const;
  Result<void> validateEnvelopes(
      const chain::Context& ctx,
      const google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope>& envelopes) const;
  Result<v1::Report> Report(
      const chain::Context& ctx, std::string_view reporter, std::string_view intentId,
      std::string_view encryptedReason,
      const google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope>& envelopes) const;
  Result<v1::Report> WithdrawReport(const chain::Context& ctx, std::string_view reporter,
                                    std::string_view reportId) const;
  void stagePayloadExpiry(const chain::Context& ctx, const v1::Report& report) const;
  // Clears the payloads due by now, at most limit (below 1: 200); answers the entries taken.
  int ExpireReportPayloads(const chain::Context& ctx, int64_t now, int limit) const;
  Result<uint32_t> ResolveReports(const chain::Context& ctx, std::string_view committee,
                                  std::string_view intentId, bool uphold, bool refund) const;
  // Settles the intent's pending reports newest first; the first error ends it.
  Result<uint32_t> settleReports(const chain::Context& ctx, std::string_view intentId,
                                 bool uphold, bool refund) const;

  // --- holds on intents ---
  Result<ShardLists> collectShards(const chain::Context& ctx, std::string_view intentId) const;
  Result<v1::ModerationRecord> Freeze(const chain::Context& ctx, std::string_view op,
                                      std::string_view intentId, std::string_view reasonHash,
                                      int64_t expiresAtUnix) const;
  Result<v1::ModerationRecord> Block(const chain::Context& ctx, std::string_view committee,
                                     std::string_view intentId,
                                     std::string_view reasonHash) const;
  Result<v1::ModerationRecord> Delete(const chain::Context& ctx, std::string_view committee,
                                      std::string_view intentId,
                                      std::string_view reasonHash) const;
  Result<v1::ModerationRecord> Restore(const chain::Context& ctx, std::string_view committee,
                                       std::string_view intentId, std::string_view reasonHash,
                                       bool refund) const;
  // Ends at most 200 due freezes; answers how many were taken, failed ones included.
  int ExpireFreezes(const chain::Context& ctx) const;

  // --- genesis ---
  Result<void> InitGenesis(const chain::Context& ctx, const v1::GenesisState& state) const;
  v1::GenesisState ExportGenesis(const chain::Context& ctx) const;

 private:
  const chain::Codec* cdc_;
  const chain::StoreKey* storeKey_;
  std::string authority_;
  const StorageKeeper* storage_;
  const BankKeeper* bank_;
  const MultisigKeeper* multisig_;
  std::string denom_;
};

}  // namespace korvel::moderation
