/*
 * Walks the stored miners first and the stored intents second, and writes the store entries by
 * which later work on them is found. The callbacks of both walks can answer only a bool, so a
 * failure is parked in one shared optional and read once the walk returns. Params and the block
 * time are read a single time, so the intents are judged against the same clock. The miners and
 * intents must be in the store before this runs.
 */
#include "x/storage/keeper/genesis/genesis_rearm.h"

#include <optional>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/keeper/payments/deal_release.h"
#include "x/storage/keeper/payments/redeem.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {

namespace {

// Thirty years of 365 days: how long a permanent deal runs before the subsidy begins.
constexpr int64_t kPermanentSubsidyDelaySeconds = 946'080'000;

const Bytes kEntryMark{0x01};

// Two's-complement sums and products: a far-off time wraps below zero and files nothing.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

Result<void> rearmIntent(const Keeper& keeper, const chain::Context& ctx, const v1::Params& params,
                         int64_t now, const v1::Intent& intent) {
  const bool finalized = intent.status() == kIntentFinalized;
  if (finalized && deferredMinerFeeRemaining(intent).isPositive()) {
    // Filed under the current block time, so what is left of the fee is due at once, without a
    // further delay.
    keeper.store(ctx).set(minerFeeReleaseKey(now, intent.intent_id()), kEntryMark);
  }
  if (finalized && intent.storage_status() == kStorageExpired) {
    const int64_t at = keeper.retentionDeleteAt(ctx, intent);
    if (at > 0) keeper.store(ctx).set(retentionKey(at, intent.intent_id()), kEntryMark);
  }
  // A missing policy counts like a policy of zero duration, but an expiry time on the intent
  // itself still makes it a deal with an end.
  const bool permanent = (!intent.has_policy() || intent.policy().duration_seconds() == 0) &&
                         intent.expires_at_unix() == 0;
  if (finalized && permanent) {
    const int64_t at = nextPermanentSubsidyAt(now, params.permanent_subsidy_window_seconds(),
                                              intent.finalized_at_unix());
    if (at > 0) keeper.store(ctx).set(permanentSubsidyKey(at, intent.intent_id()), kEntryMark);
  }
  if (intent.storage_status() == kStorageDeleted) {
    bool hasReceipt = false;
    // One receipt settles the question, so the callback answers true at the first.
    auto walk = keeper.IterateIntentReceipts(ctx, intent.intent_id(), [&](const auto&) {
      hasReceipt = true;
      return true;
    });
    if (!walk) return walk;
    if (hasReceipt) EnqueueIntentPurge(keeper, ctx, intent.intent_id());
  }
  return {};
}

}  // namespace

// The result lies after now once the delay has passed. With finalizedAt 1000 and window 100 the
// subsidy starts at 946081000; at 946081250 the elapsed 250 gives 250 / 100 + 1 = 3 windows, so
// 946081300. Exactly at the start it gives start + 100.
int64_t nextPermanentSubsidyAt(int64_t now, int64_t window, int64_t finalizedAt) {
  if (window <= 0) return 0;
  if (finalizedAt <= 0) return wrapAdd(now, window);
  const int64_t start = wrapAdd(finalizedAt, kPermanentSubsidyDelaySeconds);
  if (now < start) return start;
  const int64_t elapsed = wrapSub(now, start);
  return wrapAdd(start, wrapMul(window, wrapAdd(elapsed / window, 1)));
}

Result<void> rearmGenesisIndexes(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const int64_t now = ctx.blockTimeUnix();
  std::optional<Error> failed;
  keeper.IterateMiners(ctx, [&](const v1::Miner& miner) {
    if (miner.status() != kMinerExiting || miner.redeem_at_unix() <= 0) return false;
    if (auto r = indexMinerRedeem(keeper, ctx, miner.redeem_at_unix(), miner.miner_address()); !r) {
      failed = r.error();
      return true;
    }
    return false;
  });
  if (failed) return fail(*failed);
  keeper.IterateIntents(ctx, [&](const v1::Intent& intent) {
    if (auto r = rearmIntent(keeper, ctx, *params, now, intent); !r) {
      failed = r.error();
      return true;
    }
    return false;
  });
  if (failed) return fail(*failed);
  return {};
}

}  // namespace korvel::storage
