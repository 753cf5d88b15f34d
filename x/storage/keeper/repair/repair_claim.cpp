/*
 * Hands an open repair task to a miner for a limited window and fixes which leaf of the shard that
 * miner must later prove. ClaimRepair looks up the claimant and the task, runs its refusals in
 * order, then writes status, assignee and window before the leaf is drawn. Drain tasks also pass
 * through validateDrainClaim, which ends in checkDrainSegment, a count of who would hold the
 * segment after the move. The task is stored only once these tests have passed, and the drawn leaf
 * travels with it to completion.
 */
#include "x/storage/keeper/repair/repair_claim.h"

#include <map>
#include <string>

#include <fmt/format.h>

#include "chain/errors.h"
#include "util/endian.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/supervision/challenge_seed.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {

Result<v1::MsgClaimRepairResponse> ClaimRepair(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::MsgClaimRepair& msg) {
  // Block time rather than a local clock, so that nodes replaying the block reach the same
  // verdict.
  const int64_t now = ctx.blockTimeUnix();
  auto claimant = keeper.GetMiner(ctx, msg.signer());
  if (!claimant) {
    return fail(chain::wrapf(ErrMinerNotFound, "miner {} not registered", msg.signer()));
  }
  auto found = keeper.GetRepairTask(ctx, msg.task_id());
  if (!found) {
    return fail(chain::wrapf(ErrInvalidRequest, "repair task {} not found", msg.task_id()));
  }
  v1::RepairTask task = std::move(*found);
  if (task.status() == kRepairExpired) {
    return fail(chain::wrap(ErrInvalidRequest, "repair task expired"));
  }
  if (task.status() == kRepairCompleted) {
    return fail(chain::wrap(ErrInvalidRequest, "repair task already completed"));
  }
  // A deadline of 0 means none. The comparison is strict: with a deadline of 100 the task can
  // still be claimed at 100 and is refused from 101.
  if (task.deadline_unix() > 0 && task.deadline_unix() < now) {
    return fail(chain::wrap(ErrInvalidRequest, "repair task deadline passed"));
  }
  // The window includes its last second. A claim running to 100 blocks others at 100 and no longer
  // at 101, even while the status still says claimed.
  if (task.status() == kRepairClaimed && task.claim_deadline_unix() > 0 &&
      task.claim_deadline_unix() >= now) {
    return fail(chain::wrapf(ErrInvalidRequest, "repair task claimed by {}", task.assignee()));
  }
  // The assignee outlives a lapsed claim, which is how a repeat by the same miner is spotted. This
  // must follow the window test, or a miner repeating a claim that is still running would be told
  // it had lapsed.
  if (!task.assignee().empty() && task.assignee() == msg.signer()) {
    return fail(chain::wrap(ErrInvalidRequest, "you already let this repair task's claim lapse"));
  }
  if (task.reason() == kReasonMinerDrain) {
    if (auto ok = validateDrainClaim(keeper, ctx, msg.signer(), task); !ok) {
      return fail(ok.error());
    }
  } else if (!challengedMinerStatus(claimant->status())) {
    // A slot handed to a miner that challenges no longer draw would go unproven.
    return fail(chain::wrapf(ErrInvalidMinerState, "a miner with status {} cannot take repairs",
                             claimant->status()));
  }
  // Assignee and window must be set before the draw, which hashes both.
  task.set_status(std::string(kRepairClaimed));
  task.set_assignee(msg.signer());
  task.set_claim_deadline_unix(now + kRepairClaimSeconds);
  drawRepairProofLeaf(keeper, ctx, task);
  if (auto w = SetRepairTask(keeper, ctx, task); !w) return fail(w.error());

  ctx.events().emit("korvel.storage.claim_repair",
                    {{"task_id", task.task_id()},
                     {"assignee", task.assignee()},
                     {"deadline_unix", std::to_string(task.deadline_unix())}});
  ctx.events().emit("korvel.storage.repair_task_claimed",
                    {{"task_id", task.task_id()},
                     {"assignee", task.assignee()},
                     {"claim_deadline_unix", std::to_string(task.claim_deadline_unix())},
                     {"deadline_unix", std::to_string(task.deadline_unix())}});
  // Here deadline_unix is the end of the claim window, while the events use that name for the
  // task's own deadline.
  v1::MsgClaimRepairResponse resp;
  resp.set_task_id(task.task_id());
  resp.set_assignee(task.assignee());
  resp.set_deadline_unix(task.claim_deadline_unix());
  return resp;
}

Result<v1::MsgClaimRepairResponse> ClaimRepairAs(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgClaimRepair& msg) {
  return ClaimRepair(keeper, ctx, msg);
}

Result<void> validateDrainClaim(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view claimant, const v1::RepairTask& task) {
  if (claimant == task.drain_miner_address()) {
    return fail(chain::wrap(ErrInvalidRequest, "drain miner cannot claim its own migration"));
  }
  auto miner = keeper.GetMiner(ctx, claimant);
  if (!miner) return fail(Error::of(ErrMinerNotFound));
  if (miner->drain().active()) {
    return fail(chain::wrap(ErrInvalidRequest, "a draining miner cannot take new shards"));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  if (!MinerAssignmentEligibleAt(ctx.blockTimeUnix(), params->miner_announce_ttl_seconds(),
                                 *miner)) {
    return fail(chain::wrap(ErrInvalidMinerState, "miner is not eligible for assignments"));
  }
  // A negative size would wrap to a huge unsigned need, so it is taken as 0, which the capacity
  // test below lets through.
  const uint64_t need = task.shard_size() > 0 ? static_cast<uint64_t>(task.shard_size()) : 0;
  if (AssignmentWeightBytes(*miner, *params) < need) {
    return fail(chain::wrap(ErrInvalidMinerState, "miner has no free capacity for this shard"));
  }
  return checkDrainSegment(keeper, ctx, claimant, task);
}

// Builds the segment's holders as they would stand after the move, then tests the cap and the
// floor on that picture. Completion runs it again, because receipts and claims can change in
// between.
Result<void> checkDrainSegment(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view claimant, const v1::RepairTask& task) {
  std::map<std::string, int64_t, std::less<>> held;
  auto walk = keeper.IterateIntentReceipts(ctx, task.intent_id(), [&](const v1::MinerReceipt& r) {
    if (r.segment_index() != task.segment_index() || r.miner_address().empty()) return false;
    // The slot being handed over leaves its holder: an entry, but nothing counted.
    if (r.shard_index() == task.shard_index()) {
      held[r.miner_address()] += 0;
      return false;
    }
    // A slot the claimant has already claimed in another drain task is on its way to the
    // claimant; counted with its holder, several claims of one segment would each pass here
    // and all but the first be released at completion.
    auto other = keeper.GetRepairTask(
        ctx, repairTaskId(task.intent_id(), task.segment_index(), r.shard_index()));
    // The last condition drops a claim whose slot has already left the draining miner; that slot
    // counts for the holder its receipt names.
    const bool claimedByClaimant = other && other->reason() == kReasonMinerDrain &&
                                   other->status() == kRepairClaimed &&
                                   other->assignee() == claimant &&
                                   other->drain_miner_address() == r.miner_address();
    held[claimedByClaimant ? std::string(claimant) : r.miner_address()] += 1;
    return false;
  });
  if (!walk) return fail(walk.error());
  // Adds the slot now being claimed. A miner that holds one shard and has an open claim on a
  // second reaches 1 + 1 + 1 = 3 here, above the cap of 2.
  const int64_t mine = ++held[std::string(claimant)];
  if (mine > kDrainMaxShardsPerSegment) {
    return fail(chain::wrapf(ErrInvalidMinerState,
                             "claimant would hold {} shards in segment {} (cap {})", mine,
                             task.segment_index(), kDrainMaxShardsPerSegment));
  }
  // Zero entries are not holders. If miners 1, 2, 2 and 7 hold a segment and miner 1's shard goes
  // to 7, only 2 and 7 remain and the floor of 3 refuses it; going to 9, it leaves 2, 7 and 9.
  int64_t distinct = 0;
  for (const auto& [miner, count] : held) distinct += count > 0 ? 1 : 0;
  if (distinct < kDrainMinMinersPerSegment) {
    return fail(chain::wrapf(ErrInvalidMinerState,
                             "segment {} would drop to {} distinct miners (floor {})",
                             task.segment_index(), distinct, kDrainMinMinersPerSegment));
  }
  return {};
}

int32_t repairLeafSize(const Keeper& keeper, const chain::Context& ctx,
                       const v1::RepairTask& task) {
  // A size already on the task wins, so a later claim after a lapse keeps the same leaf geometry.
  if (task.proof_leaf_size() > 0) return task.proof_leaf_size();
  auto receipt = keeper.GetReceipt(ctx, task.intent_id(), task.segment_index(), task.shard_index());
  if (receipt && receipt->leaf_size() >= 1) return receipt->leaf_size();
  return 0;
}

uint64_t hashStringSeed(std::string_view text) {
  const std::string hex = HashBytes(text);
  return loadBE64(reinterpret_cast<const uint8_t*>(hex.data()));
}

void drawRepairProofLeaf(const Keeper& keeper, const chain::Context& ctx, v1::RepairTask& task) {
  const int32_t leafSize = repairLeafSize(keeper, ctx, task);
  task.set_proof_leaf_size(leafSize);
  task.set_proof_leaf_index(0);
  // Without a leaf size or shard size there is nothing to draw from, and the index stays 0.
  if (leafSize < 1 || task.shard_size() < 1) return;
  // Rounds up so that a short last leaf counts: 2500 bytes in leaves of 1024 give 3523 / 1024 = 3,
  // and the index falls in 0 to 2.
  const uint64_t leaves =
      (static_cast<uint64_t>(task.shard_size()) + leafSize - 1) / static_cast<uint64_t>(leafSize);
  const uint64_t seed = hashStringSeed(
      fmt::format("{}|{}|{}", task.task_id(), task.assignee(), task.claim_deadline_unix()));
  // The segment is widened with its sign, so -1 mixes in as 2^64 - 1.
  const uint64_t segment = static_cast<uint64_t>(static_cast<int64_t>(task.segment_index()));
  task.set_proof_leaf_index(static_cast<int32_t>(mixSeed(seed, segment, "repair-proof") % leaves));
}

}  // namespace korvel::storage
