/*
 * Compares the coins held for the storage module with what its records say it owes, and watches
 * that the difference stays constant. buildReport gathers the figures; CheckSolvency stores the
 * difference as the baseline when there is none or when the ledger version differs, and otherwise
 * compares against it. Baseline and version sit under separate store keys and have to be renewed
 * together, which rebase does. A drift is logged and emitted, and becomes an error when the
 * parameters ask for it.
 */
#include "x/storage/keeper/payments/solvency.h"

#include <string>
#include <utility>

#include "chain/address.h"
#include "chain/errors.h"
#include "korvel/storage/v1/economy.pb.h"
#include "util/endian.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/keeper/payments/solvency_liabilities.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

namespace {

// Collects the components in a fixed order that the query passes on. EnsureVestingLiability may
// write its counter, so the caller chooses the context that takes the write: the live one or a
// scratch branch.
Result<SolvencyReport> buildReport(const Keeper& keeper, const chain::Context& ctx) {
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  const EpochMiningBudget budget = GetEpochMiningBudget(keeper, ctx);
  auto amount = [](const std::string& text) { return amountOf(text).value(); };

  SolvencyReport r;
  r.Components = {
      {"storage_pool", amount(pools->storage_pool_remaining())},
      {"retrieval_pool", amount(pools->retrieval_pool_remaining())},
      {"validator_pool", amount(pools->validator_pool_remaining())},
      {"foundation_pool", amount(pools->foundation_pool_remaining())},
      {"airdrop_pool", amount(pools->airdrop_pool_remaining())},
      {"permanent_fund", amount(pools->permanent_fund_remaining())},
      {"storage_fee_pool", amount(pools->storage_fee_pool())},
      {"slashed_compensation", amount(pools->slashed_compensation())},
      {"epoch_mining_budget", budget.remaining.value()},
      {"pending_miner_release", amount(pools->pending_miner_release())},
  };
  r.Components.push_back({"open_intent_escrow", openIntentEscrow(keeper, ctx)});
  // The owed part is booked as a liability here, and gasAccounts from the same result becomes
  // ExternalAssets below. Using one without the other would shift the delta by the sessions' gas.
  const UploadSessionHoldings sessions = uploadSessionHoldings(keeper, ctx);
  r.Components.push_back({"upload_session", sessions.owed});
  const MinerHoldings miners = minerHoldings(keeper, ctx);
  r.Components.push_back({"miner_stakes", miners.stakes});
  r.Components.push_back({"miner_drain_escrow", miners.drainEscrow});
  auto vesting = EnsureVestingLiability(keeper, ctx);
  if (!vesting) return fail(vesting.error());
  r.Components.push_back({"unclaimed_vesting", *vesting});

  for (const auto& c : r.Components) r.Liabilities += c.amount;
  r.ModuleBalance = keeper.Bank()
                        .GetBalance(ctx, chain::moduleAddress(kStorageModuleAccount),
                                    keeper.FeeDenom())
                        .amount;
  r.ExternalAssets = sessions.gasAccounts;
  // With 5000 in the module account, 50 in gas accounts and 3823 owed, the delta is 5000 + 50 -
  // 3823 = 1227.
  r.Delta = r.ModuleBalance + r.ExternalAssets - r.Liabilities;
  // Without a baseline, BaselineHeight stays 0 and Balanced stays false; CheckSolvency takes that
  // 0 as the sign to store one.
  if (auto baseline = GetSolvencyBaseline(keeper, ctx)) {
    r.Baseline = baseline->delta;
    r.BaselineHeight = baseline->setAtHeight;
    r.Balanced = r.Delta == r.Baseline;
  }
  return r;
}

// Takes a new baseline under the current ledger rules.
Result<void> rebase(const Keeper& keeper, const chain::Context& ctx, const math::Int& delta) {
  if (auto r = setSolvencyBaseline(keeper, ctx, delta); !r) return r;
  // Written after the baseline, so when storing the baseline fails the old version stays too and a
  // later audit tries again.
  setSolvencyLedgerVersion(keeper, ctx, kSolvencyLedgerVersion);
  return {};
}

}  // namespace

Result<SolvencyReport> BuildSolvencyReport(const Keeper& keeper, const chain::Context& ctx) {
  if (!ctx.readOnly()) return buildReport(keeper, ctx);
  // A query: the vesting-liability counter may be built on first use, then it is dropped.
  chain::ScratchBranch scratch = ctx.ScratchContext();
  return buildReport(keeper, scratch.ctx());
}

Result<void> CheckSolvency(const Keeper& keeper, const chain::Context& ctx) {
  auto report = BuildSolvencyReport(keeper, ctx);
  if (!report) return fail(report.error());
  // A first baseline is taken without the reset event, which is meant for replacing one taken
  // under other rules. This check comes before the version check for that reason.
  if (report->BaselineHeight == 0) return rebase(keeper, ctx, report->Delta);

  const uint64_t version = solvencyLedgerVersion(keeper, ctx);
  // Deltas under different accounting rules cannot be compared, so the new one is accepted instead
  // of being reported as a drift. A baseline of 3 under version 6 and a delta of 1 now give a
  // baseline of 1, not a drift of -2.
  if (version != kSolvencyLedgerVersion) {
    if (auto r = rebase(keeper, ctx, report->Delta); !r) return r;
    ctx.events().emit("korvel.storage.solvency_baseline_reset",
                      {{"reason", "ledger_version"},
                       {"from_version", std::to_string(version)},
                       {"to_version", std::to_string(kSolvencyLedgerVersion)},
                       {"delta_wei", report->Delta.toString()}});
    return {};
  }
  if (report->Balanced) return {};

  // Positive when coins exceed what the baseline allows for, negative when more is booked than is
  // held. The baseline is not moved, so a drift that persists is reported again by later audits.
  const math::Int drift = report->Delta - report->Baseline;
  keeper.Logger(ctx).Error("storage module solvency mismatch", "module_balance",
                           report->ModuleBalance.toString(), "external_assets",
                           report->ExternalAssets.toString(), "liabilities",
                           report->Liabilities.toString(), "delta", report->Delta.toString(),
                           "baseline", report->Baseline.toString(), "drift", drift.toString(),
                           "baseline_height", report->BaselineHeight);
  ctx.events().emit("korvel.storage.solvency_mismatch",
                    {{"module_balance_wei", report->ModuleBalance.toString()},
                     {"external_assets_wei", report->ExternalAssets.toString()},
                     {"liabilities_wei", report->Liabilities.toString()},
                     {"delta_wei", report->Delta.toString()},
                     {"baseline_wei", report->Baseline.toString()},
                     {"drift_wei", drift.toString()}});
  // The parameters are read after the log line and the event, so a drift is reported even when
  // halting is off or this read fails.
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  if (!params->solvency_halt_on_mismatch()) return {};
  return fail(chain::wrapf(ErrSolvencyMismatch, "balance {}, liabilities {}, drift {}",
                           report->ModuleBalance.toString(), report->Liabilities.toString(),
                           drift.toString()));
}

Result<void> CheckSolvencyIfDue(const Keeper& keeper, const chain::Context& ctx) {
  if (ctx.height() % kSolvencyAuditInterval != 0) return {};
  return CheckSolvency(keeper, ctx);
}

std::optional<SolvencyBaseline> GetSolvencyBaseline(const Keeper& keeper,
                                                    const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(singletonKey(kSolvencyBaselineKey));
  if (!raw) return std::nullopt;
  v1::SolvencyBaseline stored;
  if (!decodeRecord(*raw, stored)) return std::nullopt;
  return SolvencyBaseline{amountOf(stored.delta()).value(), stored.set_at_height(),
                          stored.set_at_unix()};
}

Result<void> setSolvencyBaseline(const Keeper& keeper, const chain::Context& ctx,
                                 const math::Int& delta) {
  v1::SolvencyBaseline baseline;
  baseline.set_delta(delta.toString());
  baseline.set_set_at_height(ctx.height());
  baseline.set_set_at_unix(ctx.blockTimeUnix());
  // Encoding comes before the store is touched, so a failure keeps the earlier baseline and emits
  // nothing.
  auto bytes = encodeStored(baseline);
  if (!bytes) return fail(bytes.error());
  keeper.store(ctx).set(singletonKey(kSolvencyBaselineKey), *bytes);
  ctx.events().emit("korvel.storage.solvency_baseline_set",
                    {{"delta_wei", delta.toString()}, {"height", std::to_string(ctx.height())}});
  return {};
}

uint64_t solvencyLedgerVersion(const Keeper& keeper, const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(singletonKey(kSolvencyLedgerVersionKey));
  // 0 differs from kSolvencyLedgerVersion, so a missing or wrongly sized value makes the next
  // audit retake the baseline.
  if (!raw) return 0;
  return readBE64(*raw).value_or(0);
}

void setSolvencyLedgerVersion(const Keeper& keeper, const chain::Context& ctx, uint64_t version) {
  Bytes value;
  putBE64(value, version);
  keeper.store(ctx).set(singletonKey(kSolvencyLedgerVersionKey), value);
}

}  // namespace korvel::storage
