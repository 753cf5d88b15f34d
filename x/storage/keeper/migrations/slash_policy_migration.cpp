/*
 * Moves the stored parameters from the old slashing pair to the new one, working on the raw
 * record. Every outcome except a decode error sets the marker, so the decision is made once: a
 * missing record is marked silently, a different pair is marked and logged, and a matching pair is
 * rewritten, marked, logged and announced by an event.
 */
#include "x/storage/keeper/migrations/slash_policy_migration.h"

#include <string>

#include "korvel/storage/v1/params.pb.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/migrations/migration_markers.h"
#include "x/storage/keeper/migrations/raw_params.h"

namespace korvel::storage {
namespace {

constexpr uint32_t kOldDegradeAfter = 3;
constexpr uint32_t kOldSlashCapBps = 1000;
constexpr uint32_t kDegradeAfter = 720;
constexpr uint32_t kSlashCapBps = 10000;

}  // namespace

Result<void> migrateSlashPolicyOnce(const Keeper& keeper, const chain::Context& ctx) {
  if (HasMigrationMarker(keeper, ctx, kSlashPolicyMigrationKey)) return {};
  auto stored = readRawParams(keeper, ctx);
  if (!stored) return fail(wrap(stored.error(), "slash-policy-v1: decode params"));
  // The outer result holds a decode error, the inner optional a missing record. Marking here means
  // that parameters stored later are left alone, even if they carry the old pair.
  if (!*stored) {
    SetMigrationMarker(keeper, ctx, kSlashPolicyMigrationKey);
    return {};
  }
  v1::Params& params = **stored;
  const chain::Logger log = keeper.Logger(ctx);
  // Both values must match. A pair such as 3 and 1200 is kept whole, so a changed cap is not
  // overwritten or mixed with a new threshold.
  if (params.degrade_after_failed_epochs() != kOldDegradeAfter ||
      params.proof_failure_slash_cap_bps() != kOldSlashCapBps) {
    SetMigrationMarker(keeper, ctx, kSlashPolicyMigrationKey);
    log.Info("slash-policy-v1: skipped, values already governed", "degrade_after_failed_epochs",
             params.degrade_after_failed_epochs(), "proof_failure_slash_cap_bps",
             params.proof_failure_slash_cap_bps());
    return {};
  }
  params.set_degrade_after_failed_epochs(kDegradeAfter);
  params.set_proof_failure_slash_cap_bps(kSlashCapBps);
  writeRawParams(keeper, ctx, params);
  SetMigrationMarker(keeper, ctx, kSlashPolicyMigrationKey);
  log.Info("slash-policy-v1: slashing policy migrated", "degrade_after_failed_epochs",
           kDegradeAfter, "proof_failure_slash_cap_bps", kSlashCapBps);
  ctx.events().emit("korvel.storage.slash_policy_v1",
                    {{"degrade_after_failed_epochs", std::to_string(kDegradeAfter)},
                     {"proof_failure_slash_cap_bps", std::to_string(kSlashCapBps)}});
  return {};
}

}  // namespace korvel::storage
