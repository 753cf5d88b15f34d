/*
 * Settles a claimed repair: it checks that the repaired shard is the expected one, has the
 * claimant prove the leaf drawn at claim time, moves the slot's receipt to the claimant and pays.
 * CompleteRepair drives this in a fixed order, with the refusals first, then the receipt, the
 * payment, the task's final status and the events. A drain task can also end early, as obsolete
 * when its slot has left the draining miner, or as released when the placement rules no longer
 * hold. Both of these return a normal response with their own status rather than an error.
 * Ordinary repairs are paid from the storage pool, drain tasks through settleDrainTask.
 */
#include "x/storage/keeper/repair/repair_completion.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/errors.h"
#include "util/base64.h"
#include "x/storage/keeper/core/reservations.h"
#include "x/storage/keeper/deals/batch_commit.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/vesting.h"
#include "x/storage/keeper/repair/drain_settlement.h"
#include "x/storage/keeper/repair/repair_claim.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/supervision/add_int.h"
#include "x/storage/keeper/supervision/retrieval_targets.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {

namespace {

v1::MsgCompleteRepairResponse outcome(const std::string& taskId, std::string_view status,
                                      const math::Int& reward, std::string receiptId) {
  v1::MsgCompleteRepairResponse resp;
  resp.set_task_id(taskId);
  resp.set_status(std::string(status));
  resp.set_reward(reward.toString());
  resp.set_receipt_id(std::move(receiptId));
  return resp;
}

// Closes a drain task that has nothing left to move. No proof is asked for and nothing is paid,
// since the slot no longer belongs to the draining miner.
Result<v1::MsgCompleteRepairResponse> completeObsolete(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       v1::RepairTask task, std::string holder) {
  task.set_status(std::string(kRepairCompleted));
  task.set_completed_at_unix(ctx.blockTimeUnix());
  if (auto w = SetRepairTask(keeper, ctx, task); !w) return fail(w.error());
  // The task also leaves the draining miner's index here, because this path returns before the
  // settlement and drain-completion calls in CompleteRepair.
  if (auto r = keeper.indexes().drainTasksByMiner.remove(
          ctx, {task.drain_miner_address(), task.task_id()});
      !r) {
    return fail(r.error());
  }
  ctx.events().emit("korvel.storage.miner_drain_task_obsolete",
                    {{"task_id", task.task_id()},
                     {"drain_miner", task.drain_miner_address()},
                     {"holder", std::move(holder)}});
  return outcome(task.task_id(), "obsolete", math::Int(), "");
}

// Puts a drain task back to pending when the claimant can no longer take the slot. Clearing the
// assignee matters: ClaimRepair refuses a signer still named there as one that let its claim
// lapse, so this miner may claim again later.
Result<v1::MsgCompleteRepairResponse> releaseDrainClaim(const Keeper& keeper,
                                                        const chain::Context& ctx,
                                                        v1::RepairTask task,
                                                        const std::string& reason) {
  // Copied before the assignee is cleared, because the event below still has to name the claimant.
  const std::string claimant = task.assignee();
  task.set_status(std::string(kRepairPending));
  task.clear_assignee();
  task.set_claim_deadline_unix(0);
  // With the size back at 0, the next claim takes the leaf size from the slot's receipt and draws
  // again.
  task.set_proof_leaf_index(0);
  task.set_proof_leaf_size(0);
  if (auto w = SetRepairTask(keeper, ctx, task); !w) return fail(w.error());
  ctx.events().emit("korvel.storage.miner_drain_claim_released",
                    {{"task_id", task.task_id()},
                     {"assignee", claimant},
                     {"drain_miner", task.drain_miner_address()},
                     {"reason", reason}});
  return outcome(task.task_id(), "released", math::Int(), "");
}

// Compares the message with what the task and the slot's receipt already say about the shard. A
// hash on record must be matched, so an empty hash in the message does not skip that test. Sizes
// and cids are compared only when both sides give one, so silence about them passes here.
Result<void> checkShardIdentity(const v1::RepairTask& task,
                                const std::optional<v1::MinerReceipt>& receipt,
                                const v1::MsgCompleteRepair& msg) {
  if (!task.shard_hash().empty() && !equalHex(task.shard_hash(), msg.shard_hash())) {
    return fail(chain::wrap(ErrInvalidReceipt, "repaired shard hash does not match the task"));
  }
  if (receipt) {
    const std::string expected = expectedReceiptHash(*receipt);
    if (!expected.empty() && !equalHex(expected, msg.shard_hash())) {
      return fail(chain::wrap(ErrInvalidReceipt,
                              "repaired shard hash does not match the committed receipt"));
    }
    if (receipt->shard_size() > 0 && msg.shard_size() > 0 &&
        receipt->shard_size() != msg.shard_size()) {
      return fail(chain::wrap(ErrInvalidReceipt,
                              "repaired shard size does not match the committed receipt"));
    }
  }
  if (!task.shard_cid().empty() && !msg.shard_cid().empty() &&
      task.shard_cid() != msg.shard_cid()) {
    return fail(chain::wrap(ErrInvalidReceipt, "repaired shard cid does not match the task"));
  }
  if (task.shard_size() > 0 && msg.shard_size() > 0 && task.shard_size() != msg.shard_size()) {
    return fail(chain::wrap(ErrInvalidReceipt, "repaired shard size does not match the task"));
  }
  return {};
}

// The repairer held this very copy already, committed after the task was opened: the repair
// moved nothing, so it earns nothing.
bool alreadyCommitted(const std::optional<v1::MinerReceipt>& previous, const v1::RepairTask& task,
                      const v1::MsgCompleteRepair& msg, const v1::MinerReceipt& next) {
  if (!previous || previous->miner_address() != msg.signer()) return false;
  // Hashes are compared as hex values rather than as plain text, so a different spelling of the
  // same hash is not taken for new content.
  if (!equalHex(expectedReceiptHash(*previous), next.shard_hash())) return false;
  if (previous->shard_size() != next.shard_size()) return false;
  if (!task.shard_cid().empty() && !msg.shard_cid().empty() &&
      previous->shard_cid() != msg.shard_cid()) {
    return false;
  }
  // Both conditions matter. For a task created at 100, a receipt committed at 120 gives true and
  // the reward is withheld; one committed at 90 gives false, as the miner held the slot before the
  // task was opened. A task without a creation time also gives false.
  return task.created_at_unix() > 0 && previous->committed_at_unix() >= task.created_at_unix();
}

// Works out what an ordinary repair really earns, books it and returns that amount, which may be
// zero. Withholding or an empty pool does not fail the completion; the repair still counts, just
// without pay.
Result<math::Int> payRepairReward(const Keeper& keeper, const chain::Context& ctx,
                                  const v1::RepairTask& task, bool withheldAsCommitted) {
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  math::Int amount = amountOf(task.reward()).value();
  // Zeroing the amount also makes the later tests for a positive amount fail, so at most one
  // withheld event is emitted per completion.
  auto withhold = [&](std::string_view reason) {
    ctx.events().emit("korvel.storage.repair_reward_withheld", {{"task_id", task.task_id()},
                                                                {"intent_id", task.intent_id()},
                                                                {"reason", std::string(reason)}});
    amount = math::Int();
  };
  if (amount.isPositive() && withheldAsCommitted) withhold("already_committed");
  if (amount.isPositive() && !keeper.intentForRewards(ctx, task.intent_id()).counts) {
    withhold("intent_not_active");
  }
  // The pool caps the reward: with 30 left and a reward of 100, the miner gets 30 and the pool
  // ends at 0. No withheld event marks such a cut.
  const math::Int remaining = amountOf(pools->storage_pool_remaining()).value();
  if (amount > remaining) amount = remaining;
  if (amount.isPositive()) {
    if (auto r = accrueMiningReward(keeper, ctx, task.assignee(), amount); !r) {
      return fail(r.error());
    }
    const math::Int left = remaining - amount;
    if (left.isNegative()) throw math::AmountOverflow();
    pools->set_storage_pool_remaining(left.toString());
    if (auto w = keeper.SetRewardPools(ctx, *pools); !w) return fail(w.error());
    addTokensReleased(keeper, ctx, amount);
  }
  // The miner's totals grow by the amount after withholding and capping, not by the reward written
  // on the task.
  if (auto miner = keeper.GetMiner(ctx, task.assignee())) {
    miner->set_repair_rewards(amountText(addInt(amountOf(miner->repair_rewards()), amount)));
    miner->set_rewards(amountText(addInt(amountOf(miner->rewards()), amount)));
    if (auto w = keeper.SetMiner(ctx, *miner); !w) return fail(w.error());
  }
  return amount;
}

}  // namespace

// Checks that the claimant can produce the one leaf drawn at claim time and that this leaf hashes
// up to the shard's root. Size, index and leaf length are tested before any hashing, so the proof
// is only run on input of the right shape.
Result<void> verifyRepairPossession(const v1::RepairTask& task, const v1::MsgCompleteRepair& msg) {
  const int64_t leafSize = task.proof_leaf_size();
  // The claim leaves this at 0 when neither the task nor the slot's receipt gives a leaf size, and
  // such a task cannot be proven.
  if (leafSize <= 0) return fail("repair task names no leaf geometry");
  // In CompleteRepair a size in the message has already been compared with the sizes on record, so
  // either source describes the same shard.
  const int64_t size = msg.shard_size() > 0 ? msg.shard_size() : task.shard_size();
  if (size <= 0) {
    return fail(chain::wrap(ErrInvalidReceipt, "repair task has no shard size to sample"));
  }
  const int64_t leaves = leafCountOf(size, leafSize);
  if (leaves <= 0) return fail(chain::wrap(ErrInvalidReceipt, "shard has no leaves to sample"));
  const int64_t index = task.proof_leaf_index();
  // The index was drawn from the task's size at claim time, while the leaf count here may come
  // from the message, so the range has to be tested again.
  if (index < 0 || index >= leaves) {
    return fail(
        chain::wrapf(ErrInvalidReceipt, "proof leaf {} out of range [0,{})", index, leaves));
  }
  auto leaf = base64Decode(msg.proof_leaf_payload_base64());
  if (!leaf || leaf->empty()) {
    return fail(
        chain::wrap(ErrInvalidReceipt, "repaired shard proof is missing the sampled leaf bytes"));
  }
  // The length depends on the index because the last leaf may be shorter than the others.
  const int64_t want = ExpectedLeafLength(index, leafSize, size);
  if (static_cast<int64_t>(leaf->size()) != want) {
    return fail(
        chain::wrapf(ErrInvalidReceipt, "sampled leaf is {} bytes, want {}", leaf->size(), want));
  }
  // The task's hash comes first. When the message's hash is used instead, checkShardIdentity has
  // already held it against the receipt's hash, if there is one.
  const std::string& root = task.shard_hash().empty() ? msg.shard_hash() : task.shard_hash();
  if (root.empty()) {
    return fail(
        chain::wrap(ErrInvalidReceipt, "repair task has no shard commitment to verify against"));
  }
  // Tested before the path is copied and hashed, which bounds the work one message can cause.
  if (static_cast<size_t>(msg.proof_merkle_path_size()) > kRepairMaxMerklePath) {
    return fail(chain::wrapf(ErrInvalidReceipt,
                             "proof merkle path has {} entries, above the {} cap",
                             msg.proof_merkle_path_size(), kRepairMaxMerklePath));
  }
  const std::vector<std::string> path(msg.proof_merkle_path().begin(),
                                      msg.proof_merkle_path().end());
  // The index is part of the proof, so a genuine leaf from another position in the shard does not
  // pass.
  if (!VerifyMerkleProof(root, HashBytes(BytesView(*leaf)), index, path)) {
    return fail(
        chain::wrap(ErrInvalidReceipt, "sampled leaf does not belong to the repaired shard"));
  }
  return {};
}

// Nothing is written until the proof has passed, except when a drain task turns out to be
// obsolete. The previous receipt is read once, before the new one is appended, and the later steps
// compare and settle against that copy.
Result<v1::MsgCompleteRepairResponse> CompleteRepair(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgCompleteRepair& msg) {
  const int64_t now = ctx.blockTimeUnix();
  auto found = keeper.GetRepairTask(ctx, msg.task_id());
  if (!found) {
    return fail(chain::wrapf(ErrInvalidRequest, "repair task {} not found", msg.task_id()));
  }
  v1::RepairTask task = std::move(*found);
  // Refuses a second completion as well, since the first one leaves the task completed, obsolete
  // ones included.
  if (task.status() != kRepairClaimed) {
    return fail(chain::wrapf(ErrInvalidRequest, "repair task is {}", task.status()));
  }
  if (task.assignee() != msg.signer()) {
    return fail(chain::wrap(ErrInvalidRequest, "repair task belongs to another miner"));
  }
  // As in ClaimRepair, 0 means no deadline and the deadline second itself is still in time.
  if (task.deadline_unix() > 0 && task.deadline_unix() < now) {
    return fail(chain::wrap(ErrInvalidRequest, "repair claim expired"));
  }
  const bool drain = task.reason() == kReasonMinerDrain;
  const std::optional<v1::MinerReceipt> previous =
      keeper.GetReceipt(ctx, task.intent_id(), task.segment_index(), task.shard_index());
  // Comes before the proof because a slot that has moved on, or has no receipt, leaves the
  // claimant nothing to take over.
  if (drain && (!previous || previous->miner_address() != task.drain_miner_address())) {
    return completeObsolete(keeper, ctx, std::move(task),
                            previous ? previous->miner_address() : std::string());
  }
  // A miner that left after claiming would take the slot out of every later challenge.
  if (auto repairer = keeper.GetMiner(ctx, msg.signer());
      repairer && !challengedMinerStatus(repairer->status())) {
    return fail(chain::wrapf(ErrInvalidMinerState, "a miner with status {} cannot take repairs",
                             repairer->status()));
  }
  if (auto ok = checkShardIdentity(task, previous, msg); !ok) return fail(ok.error());
  // Without a size on the task or the receipt, the size is the slot's own, not the repairer's
  // word: it is what the proof samples and what the new receipt books.
  v1::RepairTask sized = task;
  // Works on a copy, so the derived size serves the proof and the receipt but is not written back
  // to the task. When only the receipt has a size, the copy keeps the task's empty one and the
  // message must supply it.
  if (task.shard_size() <= 0 && !(previous && previous->shard_size() > 0)) {
    auto intent = keeper.GetIntent(ctx, task.intent_id());
    const uint64_t slot = intent ? assignmentSlotBytes(*intent, task.segment_index()) : 0;
    // The cap keeps a slot above INT64_MAX from turning negative in the cast. A missing intent
    // gives 0, and the completion is then refused: a stated size fails the match below, an
    // unstated one fails in the proof.
    sized.set_shard_size(static_cast<int64_t>(std::min<uint64_t>(slot, INT64_MAX)));
    if (msg.shard_size() > 0 && msg.shard_size() != sized.shard_size()) {
      return fail(chain::wrap(ErrInvalidReceipt,
                              "repaired shard size does not match the segment layout"));
    }
  }
  if (auto ok = verifyRepairPossession(sized, msg); !ok) return fail(ok.error());
  if (drain) {
    // Other receipts and claims may have changed since the claim. Coming after the proof, this
    // releases the task only for a claimant that has shown it holds the shard.
    if (auto placed = checkDrainSegment(keeper, ctx, msg.signer(), task); !placed) {
      return releaseDrainClaim(keeper, ctx, std::move(task), placed.error().text());
    }
  }

  v1::MinerReceipt receipt;
  receipt.set_intent_id(task.intent_id());
  receipt.set_segment_index(task.segment_index());
  receipt.set_shard_index(task.shard_index());
  receipt.set_miner_address(msg.signer());
  // The hash as the slot knows it, in the one spelling later proofs of the slot compute.
  std::string hash = task.shard_hash();
  // Task, then previous receipt, then message: the message's hash is used only when neither record
  // has one.
  if (hash.empty() && previous) hash = expectedReceiptHash(*previous);
  if (hash.empty()) hash = msg.shard_hash();
  receipt.set_shard_hash(canonicalHex(hash));
  receipt.set_sector_commitment(receipt.shard_hash());
  receipt.set_shard_cid(msg.shard_cid().empty() ? task.shard_cid() : msg.shard_cid());
  receipt.set_shard_size(msg.shard_size() > 0 ? msg.shard_size() : sized.shard_size());
  receipt.set_committed_at_unix(now);
  // Books the leaf size the proof was made with, so the receipt describes the same leaves that
  // were just sampled.
  receipt.set_leaf_size(task.proof_leaf_size());
  // Only ordinary repairs use this result; a drain settlement gets the previous receipt itself.
  const bool committedBefore = alreadyCommitted(previous, task, msg, receipt);
  if (auto a = keeper.AppendReceipt(ctx, receipt); !a) return fail(a.error());
  if (auto c = keeper.clearDeliveryHealth(ctx, msg.signer()); !c) return fail(c.error());

  math::Int paid;
  if (drain) {
    auto settled = settleDrainTask(keeper, ctx, task, now, previous.value_or(v1::MinerReceipt{}));
    if (!settled) return fail(settled.error());
    paid = *settled;
  } else {
    auto rewarded = payRepairReward(keeper, ctx, task, committedBefore);
    if (!rewarded) return fail(rewarded.error());
    paid = *rewarded;
  }

  // Stored after payment, so a failed settlement returns its error without reaching this point.
  task.set_status(std::string(kRepairCompleted));
  task.set_completed_at_unix(now);
  if (auto w = SetRepairTask(keeper, ctx, task); !w) return fail(w.error());
  keeper.store(ctx).remove(
      RepairShardFailureKey(task.intent_id(), task.segment_index(), task.shard_index()));

  // Both events report the amount paid, which can be lower than the reward on the task.
  ctx.events().emit("korvel.storage.complete_repair", {{"task_id", task.task_id()},
                                                       {"assignee", msg.signer()},
                                                       {"reward", paid.toString()},
                                                       {"shard_hash", receipt.shard_hash()}});
  ctx.events().emit("korvel.storage.repair_task_completed",
                    {{"task_id", task.task_id()},
                     {"intent_id", task.intent_id()},
                     {"assignee", msg.signer()},
                     {"reward", paid.toString()},
                     {"completed_at_unix", std::to_string(now)}});
  // Runs last, so what it reads of this task is the final, completed state.
  if (drain) {
    if (auto done = maybeCompleteMinerDrain(keeper, ctx, task.drain_miner_address(), now); !done) {
      return fail(done.error());
    }
  }
  // The receipt id is built from the slot's intent, segment and shard in the same form as a task
  // id; it does not name the miner.
  return outcome(task.task_id(), kRepairCompleted, paid,
                 repairTaskId(task.intent_id(), task.segment_index(), task.shard_index()));
}

Result<v1::MsgCompleteRepairResponse> CompleteRepairAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgCompleteRepair& msg) {
  return CompleteRepair(keeper, ctx, msg);
}

}  // namespace korvel::storage
