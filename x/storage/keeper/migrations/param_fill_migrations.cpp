/*
 * Rewrites single fields of the stored parameters record where they still hold an old or unset
 * value. Each migration reads the raw record, changes the decoded copy and writes it back only if
 * something changed, so other fields keep what was stored. Two of them set a marker and then never
 * act again; the other two rely on the fields and refill a zero on every run.
 */
#include "x/storage/keeper/migrations/param_fill_migrations.h"

#include <string>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/migrations/migration_markers.h"
#include "x/storage/keeper/migrations/raw_params.h"

namespace korvel::storage {
namespace {

// The only stored fee that MigrateCancellationFeeV1 replaces; any other value is taken as already
// decided.
constexpr uint32_t kOldCancellationFeeBps = 100;
// Amounts are decimal text in the smallest unit, with 10^18 of them to one KVL: 0.2 KVL is a 2
// followed by 17 zeros.
constexpr const char* kDrainFeePerGiB = "200000000000000000";  // 0.2 KVL
constexpr const char* kDrainMinTaskFee = "50000000000000000";  // 0.05 KVL

// A number field decoding as 0, absent or stored so, takes its fill.
template <class T>
bool fillZero(T value, T fill, void (v1::Params::*set)(T), v1::Params& params) {
  // A value already chosen is kept: a threshold of 5 is not pulled back to the fill of 3.
  if (value != 0) return false;
  (params.*set)(fill);
  return true;
}

}  // namespace

Result<void> MigrateCancellationFeeV1(const Keeper& keeper, const chain::Context& ctx,
                                      uint32_t targetBps) {
  if (HasMigrationMarker(keeper, ctx, kCancellationFeeMigrationKey)) return {};
  auto stored = readRawParams(keeper, ctx);
  if (!stored) return fail(wrap(stored.error(), "cancellation-fee-v1: decode params"));
  // An error here, while the other migrations in this file return false when there is no record.
  if (!*stored) return fail("cancellation-fee-v1: params key missing");
  v1::Params& params = **stored;
  const chain::Logger log = keeper.Logger(ctx);
  // Marked as done without a change, so a fee that later happens to be set to 100 isn't moved.
  // With 500 stored and a target of 1000, the 500 stays and is logged; with 1000 stored there is
  // nothing to report.
  if (params.cancellation_fee_bps() != kOldCancellationFeeBps) {
    SetMigrationMarker(keeper, ctx, kCancellationFeeMigrationKey);
    if (targetBps != params.cancellation_fee_bps()) {
      log.Info("cancellation-fee-v1: skipped, value already governed", "cancellation_fee_bps",
               params.cancellation_fee_bps());
    }
    return {};
  }
  // Tested before any write and without setting the marker, so a later run with a lower target can
  // succeed. With a voluntary fee of 1000, a target of 1000 passes and 1001 fails; if that fee
  // reads 0, only a target of 0 passes.
  if (targetBps > params.voluntary_cancellation_fee_bps()) {
    return failf("cancellation-fee-v1: target {} exceeds voluntary_cancellation_fee_bps {}",
                 targetBps, params.voluntary_cancellation_fee_bps());
  }
  // The target may also lie below the old fee: 100 becomes 50 just as it becomes 1000.
  params.set_cancellation_fee_bps(targetBps);
  writeRawParams(keeper, ctx, params);
  SetMigrationMarker(keeper, ctx, kCancellationFeeMigrationKey);
  log.Info("cancellation-fee-v1: cancellation_fee_bps raised", "from", kOldCancellationFeeBps,
           "to", targetBps);
  ctx.events().emit("korvel.storage.cancellation_fee_v1",
                    {{"from_bps", std::to_string(kOldCancellationFeeBps)},
                     {"to_bps", std::to_string(targetBps)}});
  return {};
}

Result<bool> MigrateMinerDrainParamsV1(const Keeper& keeper, const chain::Context& ctx) {
  auto stored = readRawParams(keeper, ctx);
  if (!stored) return fail(wrap(stored.error(), "miner-drain-v1: decode params"));
  if (!*stored) return false;
  v1::Params& p = **stored;
  bool changed = false;
  // An amount counts as absent only when it has no text; a stored "0" is a value.
  if (p.miner_drain_fee_per_gib().empty()) {
    p.set_miner_drain_fee_per_gib(kDrainFeePerGiB);
    changed = true;
  }
  if (p.miner_drain_min_task_fee().empty()) {
    p.set_miner_drain_min_task_fee(kDrainMinTaskFee);
    changed = true;
  }
  // With |= the right side always runs; a short-circuiting || would skip the remaining fills after
  // the first change. The type is spelled out because the literal is an int and would clash with
  // the field's type when deduced.
  changed |= fillZero<uint32_t>(p.miner_drain_tasks_per_round(), 64,
                                &v1::Params::set_miner_drain_tasks_per_round, p);
  changed |= fillZero<uint32_t>(p.miner_drain_tasks_in_flight(), 256,
                                &v1::Params::set_miner_drain_tasks_in_flight, p);
  // Leaves before the write and the log line, so a complete record produces neither.
  if (!changed) return false;
  writeRawParams(keeper, ctx, p);
  keeper.Logger(ctx).Info("miner-drain-v1: drain params filled", "miner_drain_fee_per_gib",
                          p.miner_drain_fee_per_gib(), "miner_drain_min_task_fee",
                          p.miner_drain_min_task_fee(), "miner_drain_tasks_per_round",
                          p.miner_drain_tasks_per_round(), "miner_drain_tasks_in_flight",
                          p.miner_drain_tasks_in_flight());
  return true;
}

Result<bool> MigrateMinerDeliveryHealthV1(const Keeper& keeper, const chain::Context& ctx) {
  const chain::Logger log = keeper.Logger(ctx);
  // Once marked, a parameter later set to 0 stays 0, unlike in the two migrations without a
  // marker.
  if (HasMigrationMarker(keeper, ctx, kDeliveryHealthMigrationKey)) {
    log.Info("miner-delivery-health-v1: already applied, skipping fill-zeros");
    return false;
  }
  auto stored = readRawParams(keeper, ctx);
  if (!stored) return fail(stored.error());
  // Not marked, so the fills still happen once a record exists.
  if (!*stored) return false;
  v1::Params& p = **stored;
  bool changed = false;
  changed |= fillZero<uint32_t>(p.delivery_failure_threshold(), 3,
                                &v1::Params::set_delivery_failure_threshold, p);
  changed |= fillZero<int64_t>(p.delivery_failure_suspend_seconds(), 1200,
                               &v1::Params::set_delivery_failure_suspend_seconds, p);
  changed |= fillZero<uint32_t>(p.delivery_report_max_per_window(), 128,
                                &v1::Params::set_delivery_report_max_per_window, p);
  if (changed) writeRawParams(keeper, ctx, p);
  // Set even when all three fields already had values, since the fills count as done from here on.
  SetMigrationMarker(keeper, ctx, kDeliveryHealthMigrationKey);
  log.Info("miner-delivery-health-v1: params armed", "changed", changed);
  return changed;
}

// Without a marker, either field is filled again whenever it reads 0, so a zero doesn't last past
// the next run.
Result<bool> MigrateRetrievalProbeScaleV1(const Keeper& keeper, const chain::Context& ctx) {
  auto stored = readRawParams(keeper, ctx);
  if (!stored) return fail(stored.error());
  if (!*stored) return false;
  v1::Params& p = **stored;
  bool changed = false;
  changed |= fillZero<uint32_t>(p.retrieval_probe_budget_per_block(), 150,
                                &v1::Params::set_retrieval_probe_budget_per_block, p);
  changed |= fillZero<uint32_t>(p.retrieval_min_samples_for_penalty(), 12,
                                &v1::Params::set_retrieval_min_samples_for_penalty, p);
  if (changed) writeRawParams(keeper, ctx, p);
  // Logged on every run that finds a record, also with changed false.
  keeper.Logger(ctx).Info("retrieval-probe-scale-v1: params armed", "changed", changed);
  return changed;
}

}  // namespace korvel::storage
