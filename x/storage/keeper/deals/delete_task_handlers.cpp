/*
 * Handles a miner's confirmation that a shard copy is gone, and serves the paged list of delete
 * tasks. CompleteDelete runs its checks first, through deleteTaskOpenTo, verifyDeleteSignature and
 * drainCopyHandedOver, and only then writes the task and emits the event, so a refused
 * confirmation changes nothing. DeleteCompleteExemptPrecheck calls the same two task checks
 * without the signature, which keeps admission and execution in agreement. QueryDeleteTasks only
 * reads, and bounds its work by the number of tasks examined as well as by the page size.
 */
#include "x/storage/keeper/deals/delete_task_handlers.h"

#include <algorithm>
#include <string>

#include "chain/address.h"
#include "legacysign/complete_delete.h"
#include "util/hex.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// The account's "0x" hex form in lower case; the errors are the bech32 parser's and
// "unexpected address length %d".
Result<std::string> lowerHexAddress(std::string_view bech32) {
  auto bytes = chain::accAddressFromBech32(bech32);
  if (!bytes) return fail(std::move(bytes.error()));
  // Bech32 text can carry other lengths, but the signed payload names a 20-byte account in hex.
  if (bytes->size() != 20) return failf("unexpected address length {}", bytes->size());
  return "0x" + hexEncode(*bytes);
}

}  // namespace

// An unusable signer address is reported as ErrInvalidRequest, while a missing or failing
// signature is ErrInvalidClientSignature. An empty signature is an error here, although
// CompleteDelete accepts one by not calling this function.
Result<void> verifyDeleteSignature(const v1::MsgCompleteDelete& msg, const chain::Context& ctx) {
  if (msg.signature().empty()) {
    return fail(
        chain::wrap(ErrInvalidClientSignature, "delete confirmation signature is required"));
  }
  auto address = lowerHexAddress(msg.signer());
  if (!address) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid miner address: {}", address.error().text()));
  }
  // Version 0: the signature is over the payload hash itself.
  if (auto ok = legacysign::VerifyCompleteDelete(msg.task_id(), *address, msg.public_key(),
                                                 ctx.chainId(), msg.nonce(), 0, msg.signature());
      !ok) {
    return fail(chain::wrap(ErrInvalidClientSignature, ok.error().text()));
  }
  return {};
}

namespace {

// The signer's pending task, unless it is gone, closed, another miner's or past its deadline (a
// block at the deadline still may).
Result<v1::DeleteTask> deleteTaskOpenTo(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view taskId, std::string_view signer) {
  // A stored record that cannot be decoded also comes back empty from GetDeleteTask, so it is
  // reported as not found.
  auto found = GetDeleteTask(keeper, ctx, taskId);
  if (!found) return fail(chain::wrapf(ErrInvalidRequest, "delete task {} not found", taskId));
  if (found->status() != kDeleteTaskPending) {
    return fail(chain::wrapf(ErrInvalidRequest, "delete task is {}", found->status()));
  }
  if (found->miner_address() != signer) {
    return fail(chain::wrap(ErrInvalidRequest, "delete task belongs to another miner"));
  }
  // A deadline of 0 means none. With a deadline of 100, a block at 100 passes and one at 101 is
  // refused, even if no sweep has marked the task expired yet.
  if (found->deadline_unix() > 0 && found->deadline_unix() < ctx.blockTimeUnix()) {
    return fail(chain::wrap(ErrInvalidRequest, "delete task deadline passed"));
  }
  return std::move(*found);
}

// A drain hands the shard to another miner first; until then the copy must stay.
Result<void> drainCopyHandedOver(const Keeper& keeper, const chain::Context& ctx,
                                 const v1::DeleteTask& task, std::string_view signer) {
  // Tasks with another reason have no new holder to wait for, so they skip the receipt lookup.
  if (task.reason() != kReasonMinerDrain) return {};
  auto receipt = keeper.GetReceipt(ctx, task.intent_id(), task.segment_index(), task.shard_index());
  // A missing receipt passes as well as one naming another miner; what blocks is the slot still
  // being recorded for this signer.
  if (receipt && receipt->miner_address() == signer) {
    return fail(chain::wrap(ErrInvalidRequest, "shard is still held by this miner"));
  }
  return {};
}

}  // namespace

bool DeleteCompleteExemptPrecheck(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view taskId, std::string_view signer) {
  auto task = deleteTaskOpenTo(keeper, ctx, taskId, signer);
  // The && must stop at a failed lookup, since *task holds no task then. The reason for a refusal
  // is dropped and the caller gets a plain false.
  return task && drainCopyHandedOver(keeper, ctx, *task, signer);
}

Result<v1::MsgCompleteDeleteResponse> CompleteDelete(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgCompleteDelete& msg) {
  auto open = deleteTaskOpenTo(keeper, ctx, msg.task_id(), msg.signer());
  if (!open) return fail(open.error());
  v1::DeleteTask task = std::move(*open);
  const int64_t now = ctx.blockTimeUnix();
  // The signature is optional, but one that is given must verify; a bad one is not treated as
  // absent.
  if (!msg.signature().empty()) {
    if (auto ok = verifyDeleteSignature(msg, ctx); !ok) return fail(ok.error());
  }
  if (auto ok = drainCopyHandedOver(keeper, ctx, task, msg.signer()); !ok) return fail(ok.error());
  task.set_status(std::string(kDeleteTaskCompleted));
  task.set_completed_at_unix(now);
  // Saving through SetDeleteTask also drops the deadline entry, because the task is no longer
  // pending, so a later sweep does not pick it up.
  if (auto w = SetDeleteTask(keeper, ctx, task); !w) return fail(w.error());
  ctx.events().emit("korvel.storage.delete_completed", {{"task_id", task.task_id()},
                                                        {"intent_id", task.intent_id()},
                                                        {"miner", task.miner_address()}});
  v1::MsgCompleteDeleteResponse resp;
  resp.set_task_id(task.task_id());
  resp.set_status(std::string(kDeleteTaskCompleted));
  resp.set_completed_at_unix(now);
  return resp;
}

Result<v1::MsgCompleteDeleteResponse> CompleteDeleteAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgCompleteDelete& msg) {
  return CompleteDelete(keeper, ctx, msg);
}

Result<v1::QueryDeleteTasksResponse> QueryDeleteTasks(const Keeper& keeper,
                                                      const chain::Context& ctx,
                                                      const v1::QueryDeleteTasksRequest& req) {
  // A limit of 0 gives 200 and a limit of 5000 is cut to 1000.
  const uint32_t limit =
      req.limit() == 0 ? kDeleteTasksDefaultLimit : std::min(req.limit(), kDeleteTasksMaxLimit);
  // No more than kQueryScanLimit tasks are examined, so a larger offset could not skip any more
  // than this one.
  uint32_t offset = std::min(req.offset(), kQueryScanLimit);
  uint32_t examined = 0;
  v1::QueryDeleteTasksResponse resp;
  auto visit = [&](const v1::DeleteTask& task) {
    // The full page is tested before the scan bound, so a page that fills up is not marked
    // truncated even when more tasks follow.
    if (static_cast<uint32_t>(resp.tasks_size()) >= limit) return true;
    // Reached only when a further task exists beyond the bound. A walk that ends after exactly
    // kQueryScanLimit tasks is therefore complete and not marked.
    if (examined >= kQueryScanLimit) {
      resp.set_truncated(true);
      return true;
    }
    // Counted before the filters, so tasks that do not match use up the bound too.
    ++examined;
    if (!req.status().empty() && task.status() != req.status()) return false;
    // The offset counts matching tasks only: with pending tasks a, d and e, an offset of 1 starts
    // the page at d.
    if (offset > 0) {
      --offset;
      return false;
    }
    *resp.add_tasks() = task;
    return false;
  };
  if (!req.miner_address().empty()) {
    IterateMinerDeleteTasks(keeper, ctx, req.miner_address(), visit);
  } else {
    IterateDeleteTasks(keeper, ctx, visit);
  }
  resp.set_returned(static_cast<uint32_t>(resp.tasks_size()));
  return resp;
}

}  // namespace korvel::storage
