/*
 * Opens repair tasks for committed shards by two routes: a request signed by the deal's owner or
 * the shard's holder, and repeated proof timeouts of a challenged slot. Both build a whole record
 * under the id derived from deal, segment and shard and store it through SetRepairTask, so a slot
 * has at most one task. A request yields an open task with no reward, a timeout a pending one with
 * a reward. The timeout route may replace an unpaid manual task, while a request gives way to any
 * live task. Timeouts are counted per slot in the store.
 */
#include "x/storage/keeper/repair/repair_requests.h"

#include <string>

#include "chain/errors.h"
#include "util/endian.h"
#include "x/storage/keeper/core/deadline_index.h"
#include "x/storage/keeper/core/signer.h"
#include "x/storage/keeper/deals/batch_commit.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::storage {

// Nothing is written until every check has passed and the deadline parameter has been read, so a
// refused request leaves no trace in the store.
Result<v1::MsgRequestRepairResponse> RequestRepair(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgRequestRepair& msg) {
  if (auto signer = parseSigner(msg.signer()); !signer) return fail(signer.error());
  auto intent = keeper.GetIntent(ctx, msg.intent_id());
  if (!intent) return fail(Error::of(ErrIntentNotFound));
  if (intent->status() == kIntentTerminated || intent->status() == kIntentExpired) {
    return fail(chain::wrapf(ErrInvalidIntentState, "intent status {}", intent->status()));
  }
  if (!intent->has_erasure()) {
    return fail(chain::wrap(ErrInvalidRequest, "intent has no erasure policy"));
  }
  // Widened before adding, so the sum cannot overflow the narrower field type. A 4+2 deal gives 6,
  // and shard indexes 0 to 5 pass.
  const int64_t total = static_cast<int64_t>(intent->erasure().data_shards()) +
                        static_cast<int64_t>(intent->erasure().parity_shards());
  // The segment index has no upper bound here; a segment beyond the deal has no receipt and is
  // refused at the lookup below.
  if (msg.segment_index() < 0 || msg.shard_index() < 0 || msg.shard_index() >= total) {
    return fail(chain::wrapf(ErrInvalidRequest, "shard index {} out of range [0,{})",
                             msg.shard_index(), total));
  }
  if (msg.shard_hash().empty() && msg.shard_cid().empty()) {
    return fail(chain::wrap(ErrInvalidReceipt, "shard hash or cid is required"));
  }
  std::string reason = msg.reason().empty() ? std::string(kRepairMissingShard) : msg.reason();
  // The proof-timeout reason is refused here, so a request cannot pose as an automatically
  // scheduled task.
  if (reason != kRepairMissingShard && reason != kRepairUnavailableMiner) {
    return fail(chain::wrapf(ErrInvalidRequest, "unknown repair reason {}", reason));
  }
  auto receipt = keeper.GetReceipt(ctx, msg.intent_id(), msg.segment_index(), msg.shard_index());
  if (!receipt) {
    return fail(chain::wrap(ErrInvalidRequest,
                            "no stored copy of this shard: repair tasks only exist for shards "
                            "that were committed"));
  }
  if (msg.signer() != intent->user() && msg.signer() != receipt->miner_address()) {
    return fail(
        chain::wrap(ErrInvalidRequest,
                    "only the intent owner or the miner holding this shard may request a repair"));
  }
  // The id depends only on the slot. A live task therefore blocks the request, while a finished
  // one is overwritten by the new record.
  const std::string id = repairTaskId(msg.intent_id(), msg.segment_index(), msg.shard_index());
  if (auto existing = keeper.GetRepairTask(ctx, id); existing && isLiveRepairTask(*existing)) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "repair task {} is already {}", id, existing->status()));
  }
  // The receipt, not the message, decides what has to be restored. equalHex does the comparison,
  // and the task later stores the receipt's hash instead of the message's spelling.
  const std::string expected = expectedReceiptHash(*receipt);
  if (!msg.shard_hash().empty() && !equalHex(msg.shard_hash(), expected)) {
    return fail(chain::wrap(ErrInvalidReceipt,
                            "requested shard hash does not match the committed receipt"));
  }
  // The message's cid survives only when the receipt has none; otherwise the two must agree if
  // both are given.
  std::string cid = msg.shard_cid();
  if (!receipt->shard_cid().empty()) {
    if (!msg.shard_cid().empty() && msg.shard_cid() != receipt->shard_cid()) {
      return fail(chain::wrap(ErrInvalidReceipt,
                              "requested shard cid does not match the committed receipt"));
    }
    cid = receipt->shard_cid();
  }
  // Zero on either side means the size is unknown, so only two positive sizes are compared. The
  // task takes the receipt's size even when that is zero.
  if (msg.shard_size() > 0 && receipt->shard_size() > 0 &&
      msg.shard_size() != receipt->shard_size()) {
    return fail(chain::wrap(ErrInvalidReceipt,
                            "requested shard size does not match the committed receipt"));
  }
  auto deadline = repairDeadlineSeconds(keeper, ctx);
  if (!deadline) return fail(deadline.error());
  const int64_t now = ctx.blockTimeUnix();

  v1::RepairTask task;
  task.set_status(std::string(kRepairOpen));
  task.set_task_id(id);
  task.set_intent_id(msg.intent_id());
  task.set_segment_index(msg.segment_index());
  task.set_shard_index(msg.shard_index());
  task.set_shard_hash(expected);
  task.set_shard_cid(cid);
  task.set_shard_size(receipt->shard_size());
  task.set_reason(reason);
  // The zero reward matters beyond the payment: maybeScheduleRepair may replace an unpaid manual
  // task once timeouts reach the minimum.
  task.set_reward("0");
  task.set_created_at_unix(now);
  task.set_deadline_unix(now + *deadline);
  // Only the leaf size is known at this point; no leaf index is set, as the task has no claimant
  // yet.
  task.set_proof_leaf_size(receipt->leaf_size());
  if (auto w = SetRepairTask(keeper, ctx, task); !w) return fail(w.error());

  // The hash is reported as the message wrote it, so it is empty when the request named only a
  // cid. The stored task has the receipt's hash in either case.
  ctx.events().emit("korvel.storage.request_repair", {{"task_id", id},
                                                      {"intent_id", msg.intent_id()},
                                                      {"shard_hash", msg.shard_hash()},
                                                      {"reason", reason},
                                                      {"signer", msg.signer()}});
  v1::MsgRequestRepairResponse resp;
  resp.set_task_id(id);
  resp.set_status(std::string(kRepairOpen));
  return resp;
}

Result<v1::MsgRequestRepairResponse> RequestRepairAs(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgRequestRepair& msg) {
  return RequestRepair(keeper, ctx, msg);
}

// Counts one more timeout for the slot and returns the new total. The key has no miner in it, so
// the count goes on when the shard changes hands, until something deletes the key.
uint64_t recordShardTimeout(const Keeper& keeper, const chain::Context& ctx,
                            const v1::Challenge& challenge) {
  const Bytes key =
      RepairShardFailureKey(challenge.intent_id(), challenge.segment_id(), challenge.shard_index());
  chain::KVStore& kv = keeper.store(ctx);
  uint64_t count = 0;
  // A missing value, or one that is not exactly 8 bytes, counts as zero, so the first timeout
  // returns 1.
  if (auto raw = kv.get(key); raw && raw->size() == 8) count = loadBE64(raw->data());
  ++count;
  Bytes out;
  putBE64(out, count);
  kv.set(key, out);
  return count;
}

// The timeout is recorded before any reason to stop is looked at, except for retrieval probes,
// which do not count at all. A slot that cannot get a task yet still keeps its history.
Result<void> maybeScheduleRepair(const Keeper& keeper, const chain::Context& ctx,
                                 const v1::Challenge& challenge, int64_t now) {
  if (challenge.proof_type() == kProofTypeRetrievalProbe) return {};
  const uint64_t count = recordShardTimeout(keeper, ctx, challenge);
  auto minimum = autoRepairMinFailures(keeper, ctx);
  if (!minimum) return fail(minimum.error());
  // With a minimum of 3, the first and second timeouts return here and the third goes on. The
  // counter is not reset on scheduling, so later timeouts pass too and rely on the live-task check
  // below.
  if (count < *minimum) return {};
  if (!keeper.intentForRewards(ctx, challenge.intent_id()).counts) return {};
  const std::string id =
      repairTaskId(challenge.intent_id(), challenge.segment_id(), challenge.shard_index());
  // A live task stops the scheduling unless it is an unpaid manual one; that one is replaced by
  // the paid task under the same id.
  if (auto existing = keeper.GetRepairTask(ctx, id);
      existing && isLiveRepairTask(*existing) && !zeroRewardManualRepair(*existing)) {
    return {};
  }
  auto deadline = repairDeadlineSeconds(keeper, ctx);
  if (!deadline) return fail(deadline.error());
  auto reward = repairReward(keeper, ctx);
  if (!reward) return fail(reward.error());

  // Built from scratch out of the challenge, so nothing of a replaced manual task survives, its
  // cid included. The new task names no cid at all.
  v1::RepairTask task;
  task.set_reason(std::string(kRepairProofTimeout));
  task.set_status(std::string(kRepairPending));
  task.set_task_id(id);
  task.set_intent_id(challenge.intent_id());
  task.set_segment_index(challenge.segment_id());
  task.set_shard_index(challenge.shard_index());
  task.set_shard_hash(challenge.shard_hash());
  task.set_shard_size(challenge.shard_size());
  task.set_reward(reward->toString());
  task.set_created_at_unix(now);
  task.set_deadline_unix(now + *deadline);
  task.set_proof_leaf_size(challenge.leaf_size());
  if (auto w = SetRepairTask(keeper, ctx, task); !w) return fail(w.error());

  ctx.events().emit("korvel.storage.repair_task_created",
                    {{"task_id", id},
                     {"intent_id", task.intent_id()},
                     {"segment_index", std::to_string(task.segment_index())},
                     {"shard_index", std::to_string(task.shard_index())},
                     {"reason", task.reason()},
                     {"deadline_unix", std::to_string(task.deadline_unix())},
                     {"reward", reward->toString()},
                     {"proof_timeouts", std::to_string(count)}});
  return {};
}

}  // namespace korvel::storage
