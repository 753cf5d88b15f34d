/*
 * Takes a miner out of service in two layers. The message handler checks that the miner holds
 * nothing, charges the fee and hands over to the exit step, which either locks the stake until a
 * redeem time or pays it back at once. The exit step can also be called directly and then applies
 * none of the handler's checks. Both the handler and the list of blockers look for unfinalized
 * receipts through the same helper. Errors can come after state was written, so a caller has to
 * drop the writes of a failed call.
 */
#include "x/storage/keeper/supervision/miner_exit.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "chain/address.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/core/signer.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

v1::MinerExitBlocker blocker(std::string code, std::string detail) {
  v1::MinerExitBlocker b;
  b.set_code(std::move(code));
  b.set_detail(std::move(detail));
  return b;
}

}  // namespace

// Nothing is charged or written until all checks on the miner have passed. They stop at the first
// obstacle, in the order status, drain, stored bytes, unfinalized receipts, reservations, and the
// error text names only that one.
Result<v1::MsgDeregisterMinerResponse> DeregisterMiner(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgDeregisterMiner& msg) {
  auto signer = parseSigner(msg.signer());
  if (!signer) return fail(signer.error());
  auto found = keeper.GetMiner(ctx, msg.signer());
  if (!found) return fail(Error::of(ErrMinerNotFound));
  v1::Miner miner = std::move(*found);
  if (miner.status() != kMinerActive && miner.status() != kMinerDegraded) {
    return fail(chain::wrapf(ErrInvalidMinerState, "miner status {}", miner.status()));
  }
  if (miner.drain().active()) {
    return fail(chain::wrap(ErrInvalidMinerState,
                            "miner has an active drain; let it complete or cancel it (wait for "
                            "claimed tasks to lapse) before deregistering"));
  }
  if (miner.stored_bytes() > 0) {
    return fail(chain::wrap(ErrInvalidMinerState, "miner still holds active storage"));
  }
  // The byte counters above come from the miner record alone; this check walks the miner's
  // receipts and reads their intents.
  auto unfinalized = hasUnfinalizedReceipts(keeper, ctx, msg.signer());
  if (!unfinalized) return fail(unfinalized.error());
  if (*unfinalized) {
    return fail(
        chain::wrap(ErrInvalidMinerState, "miner still holds unfinalized storage receipts"));
  }
  if (miner.reserved_bytes() > 0) {
    return fail(
        chain::wrap(ErrInvalidMinerState, "miner still holds pending assignment reservations"));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // The fee is taken before the stake is released, so the account must be able to pay it from its
  // own balance: a stake of 5000 does not help to cover a fee of 5.
  if (auto fee = keeper.chargeServiceFee(ctx, *signer,
                                         amountOf(params->service_fees().miner_deregister()));
      !fee) {
    return fail(fee.error());
  }
  // The exit step changes the local miner in place, which is why the response below reports
  // "exiting" or "exited" and not the status read at the start.
  if (auto exit = beginMinerExit(keeper, ctx, *signer, miner); !exit) return fail(exit.error());
  v1::MsgDeregisterMinerResponse resp;
  resp.set_miner_address(msg.signer());
  resp.set_status(miner.status());
  return resp;
}

Result<v1::MsgDeregisterMinerResponse> DeregisterMinerAs(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgDeregisterMiner& msg) {
  return DeregisterMiner(keeper, ctx, msg);
}

Result<void> beginMinerExit(const Keeper& keeper, const chain::Context& ctx, BytesView address,
                            v1::Miner& miner) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // A negative cooldown counts as none, so the redeem time can't be set before the current block
  // by a bad parameter.
  const int64_t cooldown = std::max<int64_t>(params->miner_cooldown_seconds(), 0);
  // An empty stake text reads as zero and leads to the immediate exit without a payout.
  const math::Int stake = amountOf(miner.stake()).value();

  // Here the stake stays in the record and no coins move. With a block time of 1000 and a cooldown
  // of 3600 the redeem time is 4600.
  if (stake.isPositive() && cooldown > 0) {
    // Wraps like the chain's 64-bit arithmetic instead of overflowing.
    const int64_t redeemAt = static_cast<int64_t>(static_cast<uint64_t>(ctx.blockTimeUnix()) +
                                                  static_cast<uint64_t>(cooldown));
    miner.set_status(std::string(kMinerExiting));
    miner.set_redeem_at_unix(redeemAt);
    if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());
    auto payments = keeper.payments();
    if (!payments) return fail(payments.error());
    // The queue entry carries the same time as the record stored above; the two must agree, since
    // both name the moment at which the stake is due.
    if (auto filed = (*payments)->indexMinerRedeem(ctx, redeemAt, miner.miner_address()); !filed) {
      return fail(filed.error());
    }
    ctx.events().emit("korvel.storage.deregister_miner",
                      {{"miner", miner.miner_address()},
                       {"status", miner.status()},
                       {"redeem_at_unix", std::to_string(redeemAt)},
                       {"stake_wei", stake.toString()}});
    return {};
  }

  // The payout precedes the change of the record: if it fails, the record still shows the full
  // stake and the old status.
  if (stake.isPositive()) {
    auto emission = keeper.emission();
    if (!emission) return fail(emission.error());
    if (auto paid = (*emission)->payOutInt(ctx, address, stake); !paid) return fail(paid.error());
  }
  // The stake is zeroed along with the status, so the record no longer claims coins that have been
  // paid out.
  miner.set_status(std::string(kMinerExited));
  miner.set_stake(amountText(Amount(0)));
  miner.set_redeem_at_unix(0);
  if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());
  ctx.events().emit("korvel.storage.deregister_miner",
                    {{"miner", miner.miner_address()}, {"status", miner.status()}});
  return {};
}

Result<bool> hasUnfinalizedReceipts(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view miner) {
  bool found = false;
  // The walk ends at the first match, as the callback returns found. Plain assignment relies on
  // that: a later receipt can't overwrite a true.
  auto walk = keeper.IterateMinerReceipts(ctx, miner, [&](const v1::MinerReceipt& receipt) {
    auto intent = keeper.GetIntent(ctx, receipt.intent_id());
    // A receipt whose intent can't be read yields false, so leftovers of removed intents don't
    // hold the miner back.
    found = intent && isUnfinalized(intent->status());
    return found;
  });
  if (!walk) return fail(walk.error());
  return found;
}

// The byte counts come from the record passed in, which need not be the stored one, while receipts
// and tasks are looked up by its address. Unlike the handler, this collects all that applies and
// doesn't stop at the first; drain and status are not reported.
Result<std::vector<v1::MinerExitBlocker>> minerExitBlockers(const Keeper& keeper,
                                                            const chain::Context& ctx,
                                                            const v1::Miner& miner) {
  std::vector<v1::MinerExitBlocker> out;
  if (miner.stored_bytes() > 0) {
    out.push_back(blocker("active_storage",
                          fmt::format("{} stored bytes are still active", miner.stored_bytes())));
  }
  if (miner.reserved_bytes() > 0) {
    out.push_back(
        blocker("reserved_assignments",
                fmt::format("{} bytes are reserved for pending uploads", miner.reserved_bytes())));
  }
  auto unfinalized = hasUnfinalizedReceipts(keeper, ctx, miner.miner_address());
  if (!unfinalized) return fail(unfinalized.error());
  if (*unfinalized) {
    out.push_back(blocker("unfinalized_receipts",
                          "the miner holds receipts of intents that have not finalized"));
  }
  int64_t pending = 0;
  // Returning false keeps the walk going, so the count is complete: three pending tasks and one
  // expired give 3.
  IterateMinerDeleteTasks(keeper, ctx, miner.miner_address(), [&](const v1::DeleteTask& task) {
    if (task.status() == kDeleteTaskPending) ++pending;
    return false;
  });
  if (pending > 0) {
    out.push_back(
        blocker("cleanup_pending", fmt::format("{} deletion tasks are still pending", pending)));
  }
  return out;
}

}  // namespace korvel::storage
