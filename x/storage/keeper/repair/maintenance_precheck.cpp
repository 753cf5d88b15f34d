/*
 * Predicts from stored state whether a claim or completion would be accepted, using a chain of
 * early refusals. Both checks load the task and test its status and deadline first; drain tasks
 * then face stricter rules than other repairs. Nothing is written, so a true answer reserves
 * nothing and holds only for the state just read.
 */
#include "x/storage/keeper/repair/maintenance_precheck.h"

#include "x/storage/types/deal_records.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {

bool RepairClaimExemptPrecheck(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view taskId, std::string_view miner) {
  const int64_t now = ctx.blockTimeUnix();
  auto record = keeper.GetMiner(ctx, miner);
  if (!record) return false;
  auto task = keeper.GetRepairTask(ctx, taskId);
  if (!task || task->status() == kRepairCompleted || task->status() == kRepairExpired) {
    return false;
  }
  // Zero means no deadline, and a deadline equal to now has not passed.
  if (task->deadline_unix() > 0 && task->deadline_unix() < now) return false;
  // A running claim shuts others out through its last second; a lapsed one may be taken over.
  if (task->status() == kRepairClaimed && task->claim_deadline_unix() > 0 &&
      task->claim_deadline_unix() >= now) {
    return false;
  }
  // The last assignee cannot take its own lapsed claim again.
  if (!task->assignee().empty() && task->assignee() == miner) return false;
  if (task->reason() != kReasonMinerDrain) return challengedMinerStatus(record->status());
  if (miner == task->drain_miner_address()) return false;
  auto claimant = keeper.GetMiner(ctx, miner);
  if (!claimant || claimant->drain().active()) return false;
  auto params = keeper.GetParams(ctx);
  if (!params) return false;
  if (!MinerAssignmentEligibleAt(now, params->miner_announce_ttl_seconds(), *claimant)) {
    return false;
  }
  // A negative size would turn into a huge unsigned number, so it counts as zero.
  const uint64_t need = task->shard_size() > 0 ? static_cast<uint64_t>(task->shard_size()) : 0;
  return AssignmentWeightBytes(*claimant, *params) >= need;
}

bool RepairCompleteExemptPrecheck(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view taskId, std::string_view miner) {
  auto task = keeper.GetRepairTask(ctx, taskId);
  if (!task || task->status() != kRepairClaimed || task->assignee() != miner) return false;
  if (task->deadline_unix() > 0 && task->deadline_unix() < ctx.blockTimeUnix()) return false;
  if (auto record = keeper.GetMiner(ctx, miner);
      record && !challengedMinerStatus(record->status())) {
    return false;
  }
  if (task->reason() != kReasonMinerDrain) return true;
  auto receipt =
      keeper.GetReceipt(ctx, task->intent_id(), task->segment_index(), task->shard_index());
  // Once another miner holds the slot, the hand-over is obsolete.
  return receipt && receipt->miner_address() == task->drain_miner_address();
}

}  // namespace korvel::storage
