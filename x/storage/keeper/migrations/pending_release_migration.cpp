/*
 * Adds up the unreleased part of each tranche share by miner address, writes every sum over that
 * miner's stored pending amount and reports the totals beside the reward pool's own figure. The
 * scan of intents ends before the first miner is written, with the map carrying the sums between
 * the two phases. The marker is set last, once the pool record has loaded. Because sums replace
 * the stored amount instead of adding to it, running again over the same intents gives the same
 * result.
 */
#include "x/storage/keeper/migrations/pending_release_migration.h"

#include <map>
#include <string>

#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/migrations/migration_markers.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

Result<void> MigrateMinerPendingReleaseV1(const Keeper& keeper, const chain::Context& ctx) {
  if (HasMigrationMarker(keeper, ctx, kPendingReleaseMigrationKey)) return {};
  uint64_t intentsScanned = 0, sharesScanned = 0;
  // Miner address text as stored -> unreleased remainder; std::map gives the byte order.
  std::map<std::string, math::Int> projection;
  keeper.IterateIntents(ctx, [&](const v1::Intent& intent) {
    ++intentsScanned;
    for (const auto& tranche : intent.release_tranches()) {
      for (const auto& share : tranche.shares()) {
        ++sharesScanned;
        math::Int remainder = amountOf(share.share()).value() - amountOf(share.released()).value();
        // A share released in full or beyond adds nothing, so 10 with 20 released does not reduce
        // what other shares still owe. A miner with no positive remainder gets no entry and keeps
        // its stored amount.
        if (remainder > 0) {
          auto& sum = projection[share.miner_address()];
          sum = sum + remainder;
        }
      }
    }
    return false;
  });

  math::Int projected, orphaned;
  uint64_t minersSeen = 0, minersPatched = 0;
  for (const auto& [address, amount] : projection) {
    auto miner = keeper.GetMiner(ctx, address);
    // Sums for an address with no miner record are reported as orphaned, and no miner is created
    // for them.
    if (!miner) {
      orphaned = orphaned + amount;
      continue;
    }
    projected = projected + amount;
    ++minersSeen;
    // Counted as seen but not patched, which is why the two counts can differ.
    if (amountOf(miner->pending_miner_release()).value() == amount) continue;
    miner->set_pending_miner_release(amount.toString());
    if (auto r = keeper.SetMiner(ctx, *miner); !r) {
      return fail(wrapf(r.error(), "miner-pending-release-v1: write {}", address));
    }
    ++minersPatched;
  }
  auto pools = keeper.GetRewardPools(ctx);
  // The pool is read for the report and not changed, yet a failed load ends the run before the
  // marker.
  if (!pools) return fail(wrap(pools.error(), "miner-pending-release-v1: load pools"));
  const std::string poolPending = amountOf(pools->pending_miner_release()).value().toString();
  SetMigrationMarker(keeper, ctx, kPendingReleaseMigrationKey);
  keeper.Logger(ctx).Info("miner-pending-release-v1: per-miner projection backfilled",
                          "intents_scanned", intentsScanned, "shares_scanned", sharesScanned,
                          "miners_seen", minersSeen, "miners_patched", minersPatched,
                          "projected_wei", projected.toString(), "orphaned_wei",
                          orphaned.toString(), "pool_pending_wei", poolPending);
  ctx.events().emit("korvel.storage.miner_pending_release_v1",
                    {{"intents_scanned", std::to_string(intentsScanned)},
                     {"shares_scanned", std::to_string(sharesScanned)},
                     {"miners_patched", std::to_string(minersPatched)},
                     {"projected_wei", projected.toString()},
                     {"orphaned_wei", orphaned.toString()},
                     {"pool_pending_wei", poolPending}});
  return {};
}

}  // namespace korvel::storage
