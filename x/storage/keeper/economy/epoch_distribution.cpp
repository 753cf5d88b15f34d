/*
 * Carries one closing epoch's payout across blocks, keeping its progress in a single stored state
 * record plus one row per weighted miner. Starting it freezes the parameters, bootstrap rate,
 * clock and amount, and files the reserved budget under the next epoch's id. The advance loop then
 * reloads the state, runs the current pass with the units left, and saves the state before it
 * returns or moves to the next pass. Weights written by the first pass are consumed by the second,
 * and the seal settles the totals and deletes the state, which is what marks the distribution as
 * finished.
 */
#include "x/storage/keeper/economy/epoch_distribution.h"

#include <fmt/format.h>

#include <vector>

#include "chain/store.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/mining_quality.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/vesting.h"
#include "x/storage/keeper/supervision/miner_collection.h"
#include "x/storage/keeper/supervision/retrieval_judging.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/epoch_id.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

namespace {

// 1,073,741,824 units, where one unit is one miner or one weight row, so that a single call can
// run through all three passes.
constexpr int64_t kWholeDistributionUnits = int64_t{1} << 30;
constexpr uint32_t kDefaultNewcomerGrace = 6;
constexpr uint32_t kDefaultJudgeInterval = 34;
constexpr int64_t kDefaultEpochSeconds = 60;

std::string text(const math::Int& v) { return v.toString(); }

// The passes read the parameters from the copy taken at the start, so a parameter change between
// two blocks cannot weigh or judge half of the miners by different rules.
Result<v1::Params> snapshotParams(const v1::EpochDistribution& state) {
  v1::Params params;
  if (auto r = decodeRecord(toBytes(state.params()), params); !r) {
    return fail(wrapf(r.error(), "epoch distribution {}: decode params", state.epoch_id()));
  }
  return params;
}

// Discards a state left for another epoch, then starts one for the open epoch when none is
// stored.
Result<void> ensureStarted(const Keeper& keeper, const chain::Context& ctx,
                           std::string_view epochId, bool logStale) {
  auto stored = getEpochDistribution(keeper, ctx);
  if (!stored) return fail(stored.error());
  bool found = stored->found;
  if (found && stored->state.epoch_id() != epochId) {
    if (logStale) {
      keeper.Logger(ctx).Error("epoch close: stale cursor", "cursor_epoch",
                               stored->state.epoch_id(), "open_epoch", std::string(epochId));
    }
    // The old weight rows have to go together with the state; otherwise the pay pass of the new
    // epoch would find rows that its own total weight does not include.
    if (auto r = clearEpochDistribution(keeper, ctx); !r) return r;
    found = false;
  }
  if (!found) return startEpochDistribution(keeper, ctx, epochId);
  return {};
}

}  // namespace

std::string nextEpochIDFor(std::string_view epochId) {
  const uint64_t index = epochIndexFromID(epochId);
  // With index 0 the next id equals the closing one, so the reserved budget simply stays under the
  // same id.
  if (index == 0) return std::string(epochId);
  return fmt::format("epoch_{}", index + 1);
}

Result<EpochDistributionRead> getEpochDistribution(const Keeper& keeper,
                                                   const chain::Context& ctx) {
  EpochDistributionRead out;
  auto raw = keeper.store(ctx).get(singletonKey(kEpochDistributionKey));
  // An absent record is a normal result with found false, whereas a record that does not decode is
  // an error. Callers therefore stop on a damaged state instead of starting a new distribution
  // over it.
  if (!raw) return out;
  if (auto r = decodeRecord(*raw, out.state); !r) {
    return fail(wrap(r.error(), "epoch distribution: decode"));
  }
  out.found = true;
  return out;
}

Result<void> setEpochDistribution(const Keeper& keeper, const chain::Context& ctx,
                                  const v1::EpochDistribution& state) {
  auto raw = encodeStored(state);
  if (!raw) return fail(raw.error());
  keeper.store(ctx).set(singletonKey(kEpochDistributionKey), *raw);
  return {};
}

Result<void> clearEpochDistribution(const Keeper& keeper, const chain::Context& ctx) {
  chain::KVStore& store = keeper.store(ctx);
  // The keys are copied out first and removed after the loop, so the store is not changed while an
  // iterator is open on it.
  std::vector<Bytes> rows;
  const uint8_t prefix[] = {kEpochWeightPrefix};
  for (auto it = chain::prefixIterator(store, prefix); it->valid(); it->next()) {
    rows.emplace_back(it->key().begin(), it->key().end());
  }
  for (const auto& key : rows) store.remove(key);
  store.remove(singletonKey(kEpochDistributionKey));
  return {};
}

// Repeated calls with the same id resume the stored state. Once done comes back true that state is
// gone, and another call with the same id would start a second distribution, so the caller has to
// move on to the next epoch by then.
Result<EpochDistributionProgress> runEpochDistribution(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       std::string_view openEpochId) {
  if (auto r = ensureStarted(keeper, ctx, openEpochId, true); !r) return fail(r.error());
  return advanceEpochDistribution(keeper, ctx, kEpochDistributionUnitsPerBlock);
}

// Picks up a distribution of the same epoch that is already under way, and the returned total then
// includes what earlier blocks paid. The result is zero if the units run out before the seal.
Result<math::Int> DistributeEpochBudget(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view epochId) {
  if (auto r = ensureStarted(keeper, ctx, epochId, false); !r) return fail(r.error());
  auto progress = advanceEpochDistribution(keeper, ctx, kWholeDistributionUnits);
  if (!progress) return fail(progress.error());
  return progress->distributed.value_or(math::Int());
}

std::pair<v1::EpochDistribution, bool> EpochDistributionInFlight(const Keeper& keeper,
                                                                 const chain::Context& ctx) {
  auto stored = getEpochDistribution(keeper, ctx);
  if (!stored || !stored->found) return {v1::EpochDistribution(), false};
  return {stored->state, true};
}

Result<void> startEpochDistribution(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view closingEpochId) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  auto encoded = encodeStored(*params);
  if (!encoded) return fail(encoded.error());
  const EpochMiningBudget budget = GetEpochMiningBudget(keeper, ctx);
  const uint64_t judgeEpoch = epochIndexFromID(closingEpochId);
  const std::string next = nextEpochIDFor(closingEpochId);
  math::Int amount = budget.remaining.value();
  // The reserve is usable when it has no id, or carries the closing or the next one. The next id
  // occurs when a distribution was discarded: one for epoch_7 filed its reserve under epoch_8, and
  // starting epoch_8 picks up what is left there. A reserve filed under epoch_3 would go back to
  // the pool, leaving an amount of zero.
  if (!budget.epochId.empty() && budget.epochId != closingEpochId && budget.epochId != next) {
    if (auto r = returnUnallocatedBudget(keeper, ctx, amount); !r) return r;
    amount = math::Int();
  }
  if (auto r = SetEpochMiningBudget(keeper, ctx, next, Amount(amount)); !r) return r;
  const uint32_t bootBps = bootstrapRateBps(keeper, ctx, *params);

  v1::EpochDistribution state;
  // With nothing to pay, weighing and paying are skipped, but the retrieval windows are still
  // judged.
  state.set_pass(amount.isPositive() ? 1 : 3);
  state.set_epoch_id(std::string(closingEpochId));
  state.set_judge_epoch(judgeEpoch);
  state.set_next_epoch_id(next);
  state.set_amount(text(amount));
  state.set_distributed("0");
  state.set_total_weight("0");
  state.set_weighted(0);
  state.set_boot_bps(bootBps);
  state.set_params(std::string(encoded->begin(), encoded->end()));
  // The weight pass measures quality at this fixed time, so miners weighed in later blocks are
  // compared on the same clock as the first ones.
  state.set_now(ctx.blockTimeUnix());
  // Counts the rows the pay pass has taken, while weighted counts the rows written. Comparing the
  // two is how the last payee is recognised.
  state.set_miners(0);
  state.set_started_at_height(ctx.height());
  return setEpochDistribution(keeper, ctx, state);
}

// Several passes can run in one call, sharing the units. With 500 units and 120 weighted miners,
// weighing uses 120, paying 120, and judging starts with 260 left, so the seal runs in the same
// block. With more miners the call stops in the middle of a pass and the next one continues from
// the stored state.
Result<EpochDistributionProgress> advanceEpochDistribution(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           int64_t budget) {
  const int64_t units = budget > 0 ? budget : kEpochDistributionUnitsPerBlock;
  int64_t used = 0;
  for (;;) {
    auto stored = getEpochDistribution(keeper, ctx);
    if (!stored) return fail(stored.error());
    // No stored state counts as done, with no total because no seal ran in this call.
    if (!stored->found) return EpochDistributionProgress{true, std::nullopt};
    v1::EpochDistribution& state = stored->state;
    Result<PassStep> step;
    switch (state.pass()) {
      case 1:
        step = epochWeightPass(keeper, ctx, state, units - used);
        break;
      case 2:
        step = epochPayPass(keeper, ctx, state, units - used);
        break;
      case 3:
        step = epochJudgePass(keeper, ctx, state, units - used);
        break;
      default:
        return fail(Error(
            fmt::format("epoch distribution {}: unknown pass {}", state.epoch_id(), state.pass())));
    }
    if (!step) return fail(step.error());
    // Saving here keeps the cursor, counters and running totals. Without it the next call would
    // repeat miners already weighed or judged.
    if (!step->finished) {
      if (auto w = setEpochDistribution(keeper, ctx, state); !w) return fail(w.error());
      return EpochDistributionProgress{};
    }
    // The finished state is not written back, because the seal deletes it.
    if (state.pass() == 3) {
      auto sealed = sealEpochDistribution(keeper, ctx, state);
      if (!sealed) return fail(sealed.error());
      return EpochDistributionProgress{true, std::move(*sealed)};
    }
    used += step->used;
    state.set_pass(state.pass() + 1);
    // The weight pass leaves its cursor on the last miner. If it stayed, the judge pass would
    // begin behind that miner and skip those before it.
    state.clear_cursor();
    if (auto w = setEpochDistribution(keeper, ctx, state); !w) return fail(w.error());
    if (used >= units) return EpochDistributionProgress{};
  }
}

// Each miner read costs a unit, weighted or not, and the cursor moves to the last one read, so
// miners without a row are not read again. Rows are numbered consecutively from the stored count,
// and the total weight grows across blocks through the state.
Result<PassStep> epochWeightPass(const Keeper& keeper, const chain::Context& ctx,
                                 v1::EpochDistribution& state, int64_t budget) {
  if (budget < 1) return PassStep{};
  auto params = snapshotParams(state);
  if (!params) return fail(params.error());
  MinerBatch batch = collectMinersBounded(keeper, ctx, state.cursor(), budget);
  math::Int total = amountIn(state.total_weight());
  for (const auto& miner : batch.miners) {
    auto row = epochWeightForMiner(keeper, ctx, state.boot_bps(), state.now(), miner, *params);
    if (!row) continue;
    if (auto w = setEpochWeight(keeper, ctx, state.weighted(), *row); !w) return fail(w.error());
    state.set_weighted(state.weighted() + 1);
    total += amountIn(row->weight());
  }
  state.set_total_weight(text(total));
  if (!batch.miners.empty()) state.set_cursor(batch.miners.back().miner_address());
  return PassStep{static_cast<int64_t>(batch.miners.size()), batch.end};
}

std::optional<v1::EpochWeight> epochWeightForMiner(const Keeper& keeper, const chain::Context& ctx,
                                                   uint32_t bootBps, int64_t now,
                                                   const v1::Miner& miner,
                                                   const v1::Params& params) {
  if (miner.status() != kMinerActive) return std::nullopt;
  if (params.require_proof_for_rewards()) {
    const uint64_t grace = params.newcomer_grace_challenges() > 0
                               ? params.newcomer_grace_challenges()
                               : kDefaultNewcomerGrace;
    // Either one successful proof or fewer assigned challenges than the grace is enough. With the
    // default of 6, a miner with 5 challenges and no success is still weighted; at 6 it is not.
    const bool proven = miner.proof_success() > 0 || miner.challenges_assigned() < grace;
    if (miner.stored_bytes() == 0 || miner.consecutive_failures() != 0 || !proven) {
      return std::nullopt;
    }
  }
  const RewardWeight effective = RewardWeightBytes(miner, params);
  const math::Int boot = bootBps != 0 ? bootstrapBytes(miner, params) : math::Int();
  if (!effective.weight.isPositive() && !boot.isPositive()) return std::nullopt;
  // Kept for the reward event; the weight below does not depend on it.
  const bool capApplied =
      effective.capEnabled && effective.weight < math::Int(miner.stored_bytes());
  math::Int main;
  if (effective.weight.isPositive()) {
    main = effective.weight * math::Int(qualityMultiplierBps(keeper, ctx, now, miner, params));
  }
  // Both parts are in bytes times basis points, so they can be added. With a denominator of
  // 10,000, 1000 bytes at quality 10,000 give 10,000,000, and 500 bootstrap bytes at the same
  // quality and a rate of 2000 add 1,000,000. The scale is the same for all miners and cancels out
  // in the pay pass.
  math::Int bootWeight;
  if (boot.isPositive()) {
    bootWeight = boot * math::Int(bootstrapQualityMultiplierBps(keeper, ctx, now, miner, params)) *
                 math::Int(bootBps) / math::Int(kBpsDenominator);
  }
  const math::Int weight = main + bootWeight;
  if (!weight.isPositive()) return std::nullopt;
  v1::EpochWeight row;
  row.set_miner(miner.miner_address());
  row.set_weight(text(weight));
  row.set_stored_bytes(miner.stored_bytes());
  row.set_effective_bytes(text(effective.weight));
  row.set_boot_bytes(text(boot));
  row.set_boot_weight_bytes(text(bootWeight));
  row.set_capacity_cap_bytes(text(effective.cap));
  row.set_capacity_cap_enabled(effective.capEnabled);
  row.set_capacity_cap_applied(capApplied);
  return row;
}

Result<void> setEpochWeight(const Keeper& keeper, const chain::Context& ctx, uint64_t row,
                            const v1::EpochWeight& weight) {
  auto raw = encodeStored(weight);
  if (!raw) return fail(raw.error());
  keeper.store(ctx).set(EpochWeightKey(row), *raw);
  return {};
}

// Needs no cursor: a row is deleted as it is handled, so the rows still in the store are the work
// that remains.
Result<PassStep> epochPayPass(const Keeper& keeper, const chain::Context& ctx,
                              v1::EpochDistribution& state, int64_t budget) {
  if (budget < 1) return PassStep{};
  chain::KVStore& store = keeper.store(ctx);
  struct WeightRow {
    Bytes key;
    v1::EpochWeight row;
  };
  std::vector<WeightRow> rows;
  std::vector<Bytes> undecodable;
  int64_t units = 0;
  // Turns false only when a row is left after the budget is used up, so exactly 500 rows with 500
  // units finish the pass and 501 do not.
  bool finished = true;
  {
    const uint8_t prefix[] = {kEpochWeightPrefix};
    auto it = chain::prefixIterator(store, prefix);
    for (; it->valid(); it->next()) {
      if (units >= budget) {
        finished = false;
        break;
      }
      ++units;
      Bytes key(it->key().begin(), it->key().end());
      v1::EpochWeight row;
      if (decodeRecord(it->value(), row)) {
        rows.push_back({std::move(key), std::move(row)});
      } else {
        // Dropped without payment, though it costs a unit. It is not counted in miners either, so
        // the remainder rule below no longer matches the final row, and the unpaid part is left
        // for the seal to return.
        undecodable.push_back(std::move(key));
      }
    }
  }
  for (const auto& key : undecodable) store.remove(key);
  if (rows.empty()) return PassStep{units, finished};
  const math::Int totalWeight = amountIn(state.total_weight());
  // Guards the division below. The rows are still removed so that the pass can come to its end.
  if (!totalWeight.isPositive()) {
    for (const auto& r : rows) store.remove(r.key);
    return PassStep{static_cast<int64_t>(rows.size()), finished};
  }

  EpochMiningBudget reserved = GetEpochMiningBudget(keeper, ctx);
  math::Int remaining = reserved.remaining.value();
  math::Int paid;
  const math::Int amount = amountIn(state.amount());
  math::Int distributed = amountIn(state.distributed());
  for (const auto& [key, row] : rows) {
    // Multiplying before dividing keeps the truncation below one base unit per miner. An amount of
    // 100 over three equal weights pays 33, 33 and then 100 - 66 = 34.
    math::Int share = amount * amountIn(row.weight()) / totalWeight;
    // The last weighted miner takes every remainder of the divisions.
    if (state.weighted() == state.miners() + 1) share = amount - distributed;
    // Rows whose share truncates to zero are counted too, since the last row is found by this
    // count.
    state.set_miners(state.miners() + 1);
    store.remove(key);
    if (!share.isPositive()) continue;
    // The reserve is the hard limit, whatever the weights say; a share above it stops the
    // distribution with an error instead of paying part of it.
    if (remaining < share) {
      return fail(Error(fmt::format("epoch distribution {}: payout {} exceeds reserved budget {}",
                                    state.epoch_id(), text(share), text(remaining))));
    }
    if (auto r = accrueMiningReward(keeper, ctx, row.miner(), share); !r) return fail(r.error());
    // The accrual goes by address and has already happened here; the lifetime totals are added
    // only when the miner record still exists.
    if (auto miner = keeper.GetMiner(ctx, row.miner())) {
      miner->set_rewards(text(amountIn(miner->rewards()) + share));
      miner->set_storage_rewards(text(amountIn(miner->storage_rewards()) + share));
      if (auto w = keeper.SetMiner(ctx, *miner); !w) return fail(w.error());
    }
    remaining -= share;
    paid += share;
    distributed += share;
    state.set_distributed(text(distributed));
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    ctx.events().emit("korvel.storage.mining_reward",
                      {{"epoch_id", state.epoch_id()},
                       {"miner", row.miner()},
                       {"amount_wei", text(share)},
                       {"stored_bytes", std::to_string(row.stored_bytes())},
                       {"effective_bytes", text(amountIn(row.effective_bytes()))},
                       {"boot_bytes", text(amountIn(row.boot_bytes()))},
                       {"boot_weight_bytes", text(amountIn(row.boot_weight_bytes()))},
                       {"boot_bps", std::to_string(state.boot_bps())},
                       {"capacity_cap_bytes", text(amountIn(row.capacity_cap_bytes()))},
                       {"capacity_cap_enabled", flag(row.capacity_cap_enabled())},
                       {"capacity_cap_applied", flag(row.capacity_cap_applied())},
                       {"weight", text(amountIn(row.weight()))}});
  }
  // The reserve is read once before the loop and written once after it, lowered by the sum of this
  // batch.
  if (paid.isPositive()) {
    if (auto w = SetEpochMiningBudget(keeper, ctx, reserved.epochId, Amount(remaining)); !w) {
      return fail(w.error());
    }
  }
  return PassStep{units, finished};
}

Result<PassStep> epochJudgePass(const Keeper& keeper, const chain::Context& ctx,
                                v1::EpochDistribution& state, int64_t budget) {
  if (budget < 1) return PassStep{};
  auto params = snapshotParams(state);
  if (!params) return fail(params.error());
  const uint32_t interval = params->retrieval_judge_interval_epochs() > 0
                                ? params->retrieval_judge_interval_epochs()
                                : kDefaultJudgeInterval;
  const int64_t epochSeconds = params->epoch_interval_seconds() >= 1
                                   ? params->epoch_interval_seconds()
                                   : kDefaultEpochSeconds;
  MinerBatch batch = collectMinersBounded(keeper, ctx, state.cursor(), budget);
  for (auto& miner : batch.miners) {
    // Unlike weighing, judging uses the time of the block that handles the batch, while the epoch
    // index stays that of the closing epoch.
    if (auto r = judgeMinerRetrievalWindow(keeper, ctx, miner, state.judge_epoch(), interval,
                                           ctx.blockTimeUnix(), epochSeconds, *params);
        !r) {
      return fail(r.error());
    }
  }
  if (!batch.miners.empty()) state.set_cursor(batch.miners.back().miner_address());
  return PassStep{static_cast<int64_t>(batch.miners.size()), batch.end};
}

Result<math::Int> sealEpochDistribution(const Keeper& keeper, const chain::Context& ctx,
                                        const v1::EpochDistribution& state) {
  const math::Int amount = amountIn(state.amount());
  const math::Int distributed = amountIn(state.distributed());
  const math::Int leftover = amount - distributed;
  if (leftover.isPositive()) {
    if (auto r = returnUnallocatedBudget(keeper, ctx, leftover); !r) return fail(r.error());
    const EpochMiningBudget reserved = GetEpochMiningBudget(keeper, ctx);
    const math::Int held = reserved.remaining.value();
    // The leftover has just gone back to the pool, so the reserve must drop by the same amount or
    // the tokens would be counted in both places. With 30 left over and 50 held, 20 stays reserved
    // for the next epoch; a smaller reserve stops at zero.
    const math::Int lowered = held > leftover ? held - leftover : math::Int();
    if (auto r = SetEpochMiningBudget(keeper, ctx, reserved.epochId, Amount(lowered)); !r) {
      return fail(r.error());
    }
  }
  // Counted here once for the whole epoch and not per payout, so a distribution discarded before
  // its seal adds nothing to the released total.
  if (distributed.isPositive()) addTokensReleased(keeper, ctx, distributed);
  ctx.events().emit("korvel.storage.epoch_distribution",
                    {{"epoch_id", state.epoch_id()},
                     {"budget_wei", text(amount)},
                     {"distributed_wei", text(distributed)},
                     {"miners", std::to_string(state.weighted())}});
  if (auto r = clearEpochDistribution(keeper, ctx); !r) return fail(r.error());
  return distributed;
}

}  // namespace korvel::storage
