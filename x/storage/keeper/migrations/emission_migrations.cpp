/*
 * Restores or changes the few store keys and parameters that emission depends on. Each migration
 * tests what is stored before it writes, so calling it again is harmless: by key presence, by a
 * marker, or by fields that still read zero. They share the keeper's store: the tokenomics keys
 * feed EmissionStateIntact, and the stored reward pools decide whether the marker migration may
 * act and supply the first year state. A failed read comes back as an error.
 */
#include "x/storage/keeper/migrations/emission_migrations.h"

#include <string>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/economy/pool_split.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/migrations/migration_markers.h"
#include "x/storage/keeper/migrations/raw_params.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

constexpr int64_t kDecayIntervalSeconds = 31536000;  // 365 days
constexpr uint32_t kDecayHorizonYears = 20;

// Presence alone counts; the value is never looked at, so an entry with empty bytes also passes.
bool has(const Keeper& keeper, const chain::Context& ctx, uint8_t key) {
  return keeper.store(ctx).has(Bytes{key});
}

// Goes through the amount type, so a pool field that was never set is reported as "0". The text
// must parse, since the result is unwrapped without a test.
std::string wei(std::string_view text) { return amountOf(text).value().toString(); }
std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// The emission year state is not part of this test, although MigrateEmissionEconomyV1 depends on
// it.
bool EmissionStateIntact(const Keeper& keeper, const chain::Context& ctx) {
  return has(keeper, ctx, kTokenomicsMarkerKey) && has(keeper, ctx, kFoundationAddressKey) &&
         has(keeper, ctx, kRetrievalAddressKey);
}

// A chain without a pools record gives false; only a record that can't be read gives an error.
Result<bool> RewardPoolsInstalled(const Keeper& keeper, const chain::Context& ctx) {
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(wrap(pools.error(), "reward pools installed"));
  return rewardPoolsInstalled(*pools);
}

Result<void> MigrateTokenomicsInitMarkerV1(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view foundation,
                                           std::string_view retrieval) {
  // The three flags are taken before any write because the log line and the event report what was
  // missing on entry.
  const bool markerMissing = !has(keeper, ctx, kTokenomicsMarkerKey);
  const bool foundationMissing = !has(keeper, ctx, kFoundationAddressKey);
  const bool retrievalMissing = !has(keeper, ctx, kRetrievalAddressKey);
  // Returning here keeps a complete chain silent and avoids loading the pools at all.
  if (!markerMissing && !foundationMissing && !retrievalMissing) return {};
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(wrap(pools.error(), "tokenomics-marker-v1: load pools"));
  const chain::Logger log = keeper.Logger(ctx);
  if (!rewardPoolsInstalled(*pools)) {
    log.Info("tokenomics-marker-v1: skipped, pools not installed");
    return {};
  }
  const std::string supply = keeper.Bank().GetSupply(ctx, keeper.FeeDenom()).amount.toString();
  const std::string released = TokensReleased(keeper, ctx).toString();

  if (markerMissing) keeper.store(ctx).set(Bytes{kTokenomicsMarkerKey}, Bytes{0x01});
  // With an empty argument the key stays absent, so a later call that has the address gets past
  // the early return and fills it.
  if (foundationMissing && !foundation.empty()) {
    keeper.store(ctx).set(Bytes{kFoundationAddressKey}, asBytes(foundation));
  }
  if (retrievalMissing && !retrieval.empty()) {
    keeper.store(ctx).set(Bytes{kRetrievalAddressKey}, asBytes(retrieval));
  }

  const std::string storagePool = wei(pools->storage_pool_remaining());
  const std::string retrievalPool = wei(pools->retrieval_pool_remaining());
  const std::string validatorPool = wei(pools->validator_pool_remaining());
  const std::string foundationPool = wei(pools->foundation_pool_remaining());
  const std::string airdropPool = wei(pools->airdrop_pool_remaining());
  // Reported even when nothing was written: with only the retrieval key missing and an empty
  // argument, retrieval_missing is still true. Funds moved is a fixed "0" because this migration
  // sets keys and makes no transfer.
  log.Info("tokenomics-marker-v1: restored emission keys", "marker_missing", markerMissing,
           "foundation_missing", foundationMissing, "retrieval_missing", retrievalMissing,
           "storage_pool_wei", storagePool, "retrieval_pool_wei", retrievalPool,
           "validator_pool_wei", validatorPool, "foundation_pool_wei", foundationPool,
           "airdrop_pool_wei", airdropPool, "total_supply_wei", supply, "tokens_released_wei",
           released, "funds_moved_wei", "0");
  ctx.events().emit("korvel.storage.tokenomics_marker_restored",
                    {{"marker_missing", flag(markerMissing)},
                     {"foundation_missing", flag(foundationMissing)},
                     {"retrieval_missing", flag(retrievalMissing)},
                     {"storage_pool_wei", storagePool},
                     {"retrieval_pool_wei", retrievalPool},
                     {"validator_pool_wei", validatorPool},
                     {"foundation_pool_wei", foundationPool},
                     {"airdrop_pool_wei", airdropPool},
                     {"total_supply_wei", supply},
                     {"tokens_released_wei", released},
                     {"funds_moved_wei", "0"}});
  return {};
}

Result<bool> MigrateFoundationRecipientV1(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view address) {
  if (HasMigrationMarker(keeper, ctx, kFoundationMigrationKey)) return false;
  auto stored = keeper.store(ctx).get(Bytes{kFoundationAddressKey});
  // No marker is set here, so the migration can still act once an address has been stored. This
  // test also comes before the one for a blank address, which is therefore an error only where
  // there is something to replace.
  if (!stored) return false;
  // Trimmed here, while MigrateTokenomicsInitMarkerV1 stores its addresses untouched.
  const std::string_view next = trimSpace(address);
  if (next.empty()) return fail("foundation recipient: empty address");
  const std::string previous(asChars(*stored));
  keeper.store(ctx).set(Bytes{kFoundationAddressKey}, asBytes(next));
  SetMigrationMarker(keeper, ctx, kFoundationMigrationKey);
  ctx.events().emit("korvel.storage.foundation_recipient_migrated",
                    {{"previous", previous}, {"address", std::string(next)}});
  // Only the returned value depends on the text: replacing "same" by "same" gives false, yet the
  // marker is set and the event sent.
  return previous != next;
}

Result<bool> MigrateEmissionEconomyV1(const Keeper& keeper, const chain::Context& ctx) {
  auto stored = readRawParams(keeper, ctx);
  if (!stored) return fail(stored.error());
  if (!*stored) return false;
  v1::Params& params = **stored;
  // Must be read before refreshEmissionYearState runs, as it decides both whether decay is
  // switched on and whether the state is built.
  const bool hadYearState = has(keeper, ctx, kEmissionYearStateKey);
  bool changed = false;
  if (params.emission_decay_interval_seconds() == 0) {
    params.set_emission_decay_interval_seconds(kDecayIntervalSeconds);
    changed = true;
  }
  if (params.emission_decay_horizon_years() == 0) {
    params.set_emission_decay_horizon_years(kDecayHorizonYears);
    changed = true;
  }
  // A stored false can't be told from a flag that was never set. The year state settles it:
  // without one decay was not yet armed and is enabled, with one a false is kept as a choice.
  if (!hadYearState && !params.emission_decay_enabled()) {
    params.set_emission_decay_enabled(true);
    changed = true;
  }
  if (changed) writeRawParams(keeper, ctx, params);
  if (!hadYearState) {
    auto pools = keeper.GetRewardPools(ctx);
    if (!pools) return fail(pools.error());
    // Normalising works on a copy made after the write, so the defaults it fills in serve the year
    // state but don't reach the stored record.
    v1::Params normalized = params;
    Normalize(normalized);
    if (auto year = refreshEmissionYearState(keeper, ctx, normalized, *pools); !year) {
      return fail(year.error());
    }
    // Building the year state counts as a change even if all three parameters were already set.
    changed = true;
  }
  keeper.Logger(ctx).Info("emission-economy-v1: decay armed", "changed", changed);
  return changed;
}

}  // namespace korvel::storage
