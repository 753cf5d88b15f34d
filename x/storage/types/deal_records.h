#pragma once
// Rules of the deal and shard records (Intent and its parts, MinerReceipt, DeleteTask,
// RepairTask): the values their text fields take and the few derived values every reader
// agrees on.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/storage/v1/storage.pb.h"

namespace korvel::storage {

// Intent.status.
inline constexpr std::string_view kIntentPending = "pending";
inline constexpr std::string_view kIntentCommitting = "committing";
inline constexpr std::string_view kIntentUploaded = "uploaded";
inline constexpr std::string_view kIntentFinalized = "finalized";
inline constexpr std::string_view kIntentExpired = "expired";
inline constexpr std::string_view kIntentTerminated = "terminated";
inline constexpr std::string_view kIntentSettled = "settled";

// Intent.storage_status.
inline constexpr std::string_view kStorageActive = "active";
inline constexpr std::string_view kStorageExpired = "expired";
inline constexpr std::string_view kStorageDeleted = "deleted";
// Refused like "deleted" by the handlers that end or extend a deal; none of them sets it.
inline constexpr std::string_view kStorageTerminating = "terminating";

// Intent.access_status.
inline constexpr std::string_view kAccessPublic = "public";
inline constexpr std::string_view kAccessPrivate = "private";

// Intent.access_reason.
inline constexpr std::string_view kReasonUploadExpired = "upload_expired";
inline constexpr std::string_view kReasonBillingExpired = "billing_expired";
inline constexpr std::string_view kReasonRetentionClosed = "retention_closed";
inline constexpr std::string_view kReasonOwnerDeleted = "owner_deleted";
inline constexpr std::string_view kReasonGovernanceFreeze = "governance_freeze";
inline constexpr std::string_view kReasonGovernanceBlock = "governance_block";
inline constexpr std::string_view kReasonGovernanceDelete = "governance_delete";

// DeleteTask.status.
inline constexpr std::string_view kDeleteTaskPending = "pending";
inline constexpr std::string_view kDeleteTaskCompleted = "completed";
inline constexpr std::string_view kDeleteTaskExpired = "expired";

// RepairTask.status.
inline constexpr std::string_view kRepairOpen = "open";
inline constexpr std::string_view kRepairPending = "pending";
inline constexpr std::string_view kRepairClaimed = "claimed";
inline constexpr std::string_view kRepairCompleted = "completed";
inline constexpr std::string_view kRepairExpired = "expired";

// RepairTask.reason; kReasonMinerDrain is also the reason of a drain clean-up DeleteTask.
inline constexpr std::string_view kRepairMissingShard = "missing_shard";
inline constexpr std::string_view kRepairUnavailableMiner = "unavailable_miner";
inline constexpr std::string_view kRepairProofTimeout = "proof_timeout";
inline constexpr std::string_view kReasonMinerDrain = "miner_drain";

// Every deal has 4 data and 2 parity shards per segment.
inline constexpr uint32_t kDataShards = 4;
inline constexpr uint32_t kParityShards = 2;

// Purge delete tasks must be confirmed within this many seconds of their creation.
inline constexpr int64_t kPurgeDeleteDeadlineSeconds = 604'800;
// A repair claim lasts this long.
inline constexpr int64_t kRepairClaimSeconds = 3600;

// "<intent id>:<segment>:<shard>": the id of a shard slot's delete task and of its repair task.
std::string DeleteTaskID(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex);
std::string RepairTaskID(std::string_view intentId, int32_t segmentIndex, int32_t shardIndex);
// The clean-up task after a drain migration: "drain:" + the repair task id.
std::string DrainDeleteTaskID(std::string_view repairTaskId);

// "private" for a deal created with encryption metadata, else "public".
std::string_view AccessStatusFor(const v1::Intent& intent);

// The erasure policy a deal uses: its own, or 4 and 2 when absent.
v1::ErasurePolicy EffectiveErasure(const v1::Intent& intent);

// Deals in these phases hold capacity reservations on their miners.
bool HoldsCapacityReservation(std::string_view intentStatus);

// "pending", "uploaded" and "committing": not yet finalized, the intent's escrow still held.
bool IntentUnfinalized(std::string_view intentStatus);

// "open", "pending" and "claimed" tasks are live.
bool IsLiveRepairStatus(std::string_view status);

// A receipt's sector commitment must equal its shard hash, compared without regard to case.
bool ReceiptCommitmentMatchesShard(const v1::MinerReceipt& receipt);

// ASCII case-insensitive equality, as the receipt checks compare hashes.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace korvel::storage
