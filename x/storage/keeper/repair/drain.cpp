/*
 * Handles the start, funding and cancellation of a miner's drain, moving value between the stake
 * and the drain escrow held in the same miner record. Each message first passes through
 * drainSigner, then edits a local copy of the miner that SetMiner writes back. The drainingMiners
 * index must follow the drain's active flag: starting adds the miner and cancelling removes it.
 * Cancelling also ends the tasks listed in the miner's drain-task index.
 */
#include "x/storage/keeper/repair/drain.h"

#include <string>
#include <vector>

#include "chain/errors.h"
#include "util/saturating.h"
#include "x/storage/keeper/core/signer.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/supervision/miner_exit.h"
#include "x/storage/keeper/supervision/miner_registration.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {

namespace {

// The miner is held by value, so edits to it stay local until it is saved with SetMiner or handed
// to beginMinerExit.
struct DrainSigner {
  Bytes account;
  v1::Miner miner;
};

// The opening the three messages share: signer, key of the signer, miner record.
Result<DrainSigner> drainSigner(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view signer, std::string_view publicKey) {
  // The key is checked against the parsed account before the store is read, so a wrong key is
  // reported ahead of a missing miner. A failed lookup is always answered with ErrMinerNotFound.
  auto account = parseSigner(signer);
  if (!account) return fail(account.error());
  if (auto ok = validateMinerPublicKey(*account, publicKey); !ok) return fail(ok.error());
  auto miner = keeper.GetMiner(ctx, signer);
  if (!miner) return fail(Error::of(ErrMinerNotFound));
  return DrainSigner{std::move(*account), std::move(*miner)};
}

// A message amount: empty reads as 0; malformed text is refused.
Result<math::Int> messageAmount(std::string_view field, std::string_view text) {
  // With max_fee left empty the cap is 0, so a start passes only if its quote is 0. An empty
  // funding amount also reads as 0, and FundMinerDrain then refuses it as not positive.
  if (text.empty()) return math::Int();
  auto v = math::Int::fromString(text);
  if (!v) return fail(chain::wrapf(ErrInvalidRequest, "invalid {}: {}", field, v.error().text()));
  return *v;
}

// True for an empty string as well, since the search then finds nothing.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

Result<v1::MsgStartMinerDrainResponse> StartMinerDrain(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgStartMinerDrain& msg) {
  // drainSigner parses the signer again; doing it here first means a malformed signer is reported
  // before a blank public key.
  if (auto account = parseSigner(msg.signer()); !account) return fail(account.error());
  if (blank(msg.public_key())) {
    return fail(chain::wrap(ErrInvalidRequest, "public key is required"));
  }
  auto opened = drainSigner(keeper, ctx, msg.signer(), msg.public_key());
  if (!opened) return fail(opened.error());
  v1::Miner& miner = opened->miner;
  if (miner.status() != kMinerActive && miner.status() != kMinerDegraded) {
    return fail(chain::wrapf(ErrInvalidMinerState, "miner status {}", miner.status()));
  }
  // A draining miner keeps its active or degraded status, so the status test above does not catch
  // a second start.
  if (miner.drain().active()) {
    return fail(chain::wrap(ErrInvalidMinerState, "miner is already draining"));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // Saturates at the largest value, so an overflow cannot wrap round to a small byte count and a
  // cheap quote.
  const uint64_t bytes = saturatingAdd(miner.used_bytes(), miner.reserved_bytes());
  const math::Int quote = DrainEscrowQuote(bytes, amountOf(params->miner_drain_fee_per_gib()),
                                           amountOf(params->miner_drain_min_task_fee()));
  auto maxFee = messageAmount("max_fee", msg.max_fee());
  if (!maxFee) return fail(maxFee.error());
  if (maxFee->isNegative()) {
    return fail(chain::wrap(ErrInvalidRequest, "max_fee must not be negative"));
  }
  // The cap covers the migration quote alone; the service fee is not counted against it.
  if (quote > *maxFee) {
    return fail(chain::wrapf(ErrInvalidRequest, "drain quote {} wei exceeds max_fee {}",
                             quote.toString(), maxFee->toString()));
  }
  const math::Int fee = amountOf(params->service_fees().miner_deregister()).value();
  const math::Int stake = amountOf(miner.stake()).value();
  // Both amounts come out of the stake. With stake 100, quote 70 and fee 20 the stake drops to 10;
  // with fee 31 the sum of 101 exceeds it and the start is refused. Equality is allowed and leaves
  // 0.
  if (quote + fee > stake) {
    return fail(chain::wrapf(ErrInsufficientFunds,
                             "drain quote {} + service fee {} exceeds stake {}", quote.toString(),
                             fee.toString(), stake.toString()));
  }
  miner.set_stake((stake - quote - fee).toString());
  if (auto charged = keeper.chargeServiceFeeFromModule(ctx, Amount(fee)); !charged) {
    return fail(charged.error());
  }
  // Receipts of intents not yet finalized can hold the miner back even when its byte counters are
  // zero.
  auto unfinalized = hasUnfinalizedReceipts(keeper, ctx, msg.signer());
  if (!unfinalized) return fail(unfinalized.error());

  const int64_t now = ctx.blockTimeUnix();
  v1::MsgStartMinerDrainResponse resp;
  resp.set_miner_address(msg.signer());
  // One of the three conditions is enough to open a drain. The used bytes go into the quote but do
  // not decide this branch.
  if (miner.stored_bytes() > 0 || miner.reserved_bytes() > 0 || *unfinalized) {
    v1::MinerDrain& d = *miner.mutable_drain();
    d.set_active(true);
    d.set_started_at_unix(now);
    // The first round is due one epoch interval after the start, not in this block.
    d.set_next_round_unix(saturatingAdd(now, params->epoch_interval_seconds()));
    d.clear_cursor();
    d.set_escrow(quote.toString());
    // Both rates are stored with the drain. QueryMinerExitStatus prefers these stored rates to the
    // current parameters, so a later parameter change does not alter its quote.
    d.set_fee_per_gib(amountText(amountOf(params->miner_drain_fee_per_gib())));
    d.set_min_task_fee(amountText(amountOf(params->miner_drain_min_task_fee())));
    d.set_target_bytes(miner.stored_bytes());
    d.set_migrated_bytes(0);
    d.set_tasks_done(0);
    if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());
    // The index entry goes with the record just written, because drainingMinerAddresses finds
    // draining miners through this set and not by reading every miner.
    if (auto r = keeper.indexes().drainingMiners.set(ctx, miner.miner_address()); !r) {
      return fail(r.error());
    }
    ctx.events().emit("korvel.storage.miner_drain_started",
                      {{"miner", miner.miner_address()},
                       {"escrow_wei", quote.toString()},
                       {"target_bytes", std::to_string(d.target_bytes())},
                       {"fee_per_gib_wei", amountOf(d.fee_per_gib()).value().toString()},
                       {"min_task_fee_wei", amountOf(d.min_task_fee()).value().toString()}});
    // Starting a drain leaves the status untouched; only the drain's active flag shows it.
    resp.set_status(miner.status());
    resp.set_escrow(quote.toString());
    resp.set_exited_immediately(false);
    return resp;
  }
  // Nothing has to move: the quote goes back to the stake (the fee stays charged) and the
  // ordinary exit begins.
  miner.set_stake((amountOf(miner.stake()).value() + quote).toString());
  if (auto exit = beginMinerExit(keeper, ctx, opened->account, miner); !exit) {
    return fail(exit.error());
  }
  resp.set_status(miner.status());
  resp.set_escrow("0");
  resp.set_exited_immediately(true);
  return resp;
}

Result<v1::MsgFundMinerDrainResponse> FundMinerDrain(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgFundMinerDrain& msg) {
  auto opened = drainSigner(keeper, ctx, msg.signer(), msg.public_key());
  if (!opened) return fail(opened.error());
  v1::Miner& miner = opened->miner;
  // Funding only tops up a drain under way; it cannot open one.
  if (!miner.drain().active()) {
    return fail(chain::wrap(ErrInvalidMinerState, "miner is not draining"));
  }
  auto amount = messageAmount("amount", msg.amount());
  if (!amount) return fail(amount.error());
  if (!amount->isPositive()) return fail(chain::wrap(ErrInvalidRequest, "amount must be positive"));
  const math::Int stake = amountOf(miner.stake()).value();
  // The whole stake may be moved, which leaves it at 0.
  if (*amount > stake) {
    return fail(chain::wrapf(ErrInsufficientFunds, "fund amount {} exceeds stake {}",
                             amount->toString(), stake.toString()));
  }
  // A transfer between two fields of one record, so their sum stays the same: stake 100 and escrow
  // 40 with amount 25 become 75 and 65. A single SetMiner saves both sides together.
  const math::Int escrow = amountOf(miner.drain().escrow()).value() + *amount;
  miner.set_stake((stake - *amount).toString());
  miner.mutable_drain()->set_escrow(escrow.toString());
  if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());
  ctx.events().emit("korvel.storage.miner_drain_funded", {{"miner", miner.miner_address()},
                                                          {"amount_wei", amount->toString()},
                                                          {"escrow_wei", escrow.toString()}});
  v1::MsgFundMinerDrainResponse resp;
  resp.set_miner_address(msg.signer());
  resp.set_escrow(escrow.toString());
  return resp;
}

Result<v1::MsgCancelMinerDrainResponse> CancelMinerDrain(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgCancelMinerDrain& msg) {
  auto opened = drainSigner(keeper, ctx, msg.signer(), msg.public_key());
  if (!opened) return fail(opened.error());
  v1::Miner& miner = opened->miner;
  if (!miner.drain().active()) {
    return fail(chain::wrap(ErrInvalidMinerState, "miner is not draining"));
  }
  bool claimed = false;
  auto walk = keeper.iterateDrainTasks(ctx, miner.miner_address(), [&](const v1::RepairTask& t) {
    // The walk ends at the first claimed task, so the flag is true afterwards exactly when one was
    // found; otherwise the last task visited leaves it false.
    claimed = t.status() == kRepairClaimed;
    return claimed;
  });
  if (!walk) return fail(walk.error());
  if (claimed) {
    return fail(
        chain::wrap(ErrDrainHasClaimedTasks, "drain has claimed tasks; wait for the claim window"));
  }
  // Must be read before clear_drain, which discards the escrow with the rest of the drain state.
  // What is left in the escrow is refunded in full; the service fee paid at the start is not part
  // of it.
  const math::Int refund = amountOf(miner.drain().escrow()).value();
  miner.set_stake((amountOf(miner.stake()).value() + refund).toString());
  if (auto r = cancelDrainTasks(keeper, ctx, miner.miner_address()); !r) return fail(r.error());
  miner.clear_drain();
  if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());
  // Without this the miner would still be listed by drainingMinerAddresses although its drain is
  // gone.
  if (auto r = keeper.indexes().drainingMiners.remove(ctx, miner.miner_address()); !r) {
    return fail(r.error());
  }
  ctx.events().emit("korvel.storage.miner_drain_cancelled",
                    {{"miner", miner.miner_address()}, {"refunded_wei", refund.toString()}});
  v1::MsgCancelMinerDrainResponse resp;
  resp.set_miner_address(msg.signer());
  resp.set_refunded(refund.toString());
  return resp;
}

Result<std::vector<std::string>> drainingMinerAddresses(const Keeper& keeper,
                                                        const chain::Context& ctx) {
  std::vector<std::string> miners;
  auto walk =
      keeper.indexes().drainingMiners.walk(ctx, coll::Range::all(), [&](const std::string& m) {
        miners.push_back(m);
        // Returning false keeps the walk going, so the whole set is collected.
        return false;
      });
  if (!walk) return fail(walk.error());
  return miners;
}

Result<void> cancelDrainTasks(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view miner) {
  // Tasks are copied out first because the loop below removes entries from the very index being
  // walked.
  std::vector<v1::RepairTask> tasks;
  auto walk = keeper.iterateDrainTasks(ctx, miner, [&](const v1::RepairTask& t) {
    tasks.push_back(t);
    return false;
  });
  if (!walk) return walk;
  for (v1::RepairTask& task : tasks) {
    // A completed task keeps its record as it is. The others become expired and lose their
    // assignee and claim deadline, so no claim outlives the drain.
    if (task.status() != kRepairCompleted) {
      task.set_status(std::string(kRepairExpired));
      task.clear_assignee();
      task.set_claim_deadline_unix(0);
      if (auto w = SetRepairTask(keeper, ctx, task); !w) return w;
    }
    // Done for completed tasks too, so the index holds none of the collected tasks afterwards. An
    // error stops the loop at that task and is passed to the caller.
    if (auto r =
            keeper.indexes().drainTasksByMiner.remove(ctx, {std::string(miner), task.task_id()});
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace korvel::storage
