/*
 * Answers intent reads: by id, by owner, by file root, and as totals for the chain. Each handler
 * copies keeper results into a response message, and the walks use a callback that returns false
 * to go on and true to stop. Only the listing without an owner is bounded; it gives either the
 * full list or an error, not a shortened one. The totals are gathered in one pass over intent
 * headers.
 */
#include "x/storage/keeper/queries/intent_queries.h"

#include "x/storage/keeper/core/query_scan_limit.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<v1::QueryIntentResponse> QueryIntent(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::QueryIntentRequest& req) {
  auto intent = keeper.GetIntent(ctx, req.intent_id());
  if (!intent) return fail(ErrIntentNotFound);
  v1::QueryIntentResponse resp;
  *resp.mutable_intent() = std::move(*intent);
  return resp;
}

Result<v1::QueryUserIntentsResponse> QueryUserIntents(const Keeper& keeper,
                                                      const chain::Context& ctx,
                                                      const v1::QueryUserIntentsRequest& req) {
  v1::QueryUserIntentsResponse resp;
  // An owner narrows the walk, so this branch applies no limit and returns before the bounded
  // scan.
  if (!req.user().empty()) {
    auto walk = keeper.IterateUserIntents(ctx, req.user(), [&](const v1::Intent& intent) {
      *resp.add_intents() = intent;
      return false;
    });
    if (!walk) return fail(walk.error());
    return resp;
  }
  bool overLimit = false;
  keeper.IterateIntents(ctx, [&](const v1::Intent& intent) {
    // Tested before appending, so exactly kQueryScanLimit intents still succeed. With a limit of
    // 5000, the 5001st intent sets the flag and ends the walk.
    if (static_cast<uint32_t>(resp.intents_size()) >= kQueryScanLimit) {
      overLimit = true;
      return true;
    }
    *resp.add_intents() = intent;
    return false;
  });
  // The callback can't return an error itself, so the flag carries the refusal out; the partly
  // filled response is dropped.
  if (overLimit) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "user_intents: no user filter and more than {} intents on chain; pass "
                             "user to narrow the scan",
                             kQueryScanLimit));
  }
  return resp;
}

Result<v1::QueryIntentsByRootResponse> QueryIntentsByRoot(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryIntentsByRootRequest& req) {
  auto ids = keeper.IntentsByFileRoot(ctx, req.file_root());
  if (!ids) return fail(ids.error());
  v1::QueryIntentsByRootResponse resp;
  for (const auto& id : *ids) {
    // An id from the index may name a record that can't be loaded; it is skipped so the others are
    // still returned.
    if (auto intent = keeper.GetIntent(ctx, id)) *resp.add_intents() = std::move(*intent);
  }
  return resp;
}

Result<v1::QueryChainStatsResponse> QueryChainStats(const Keeper& keeper, const chain::Context& ctx,
                                                    const v1::QueryChainStatsRequest&) {
  uint64_t total = 0;
  uint64_t finalized = 0;
  // Wraps like the signed 64-bit sum it is, instead of trapping on overflow.
  uint64_t uploaded = 0;
  keeper.IterateIntentHeaders(ctx, [&](const v1::Intent& header) {
    ++total;
    if (header.status() == kIntentFinalized) ++finalized;
    // A negative size becomes its two's complement value, and modular addition still gives the
    // right signed sum: 700, -200 and 5 add up to 505 once cast back.
    uploaded += static_cast<uint64_t>(header.uploaded_size());
    return false;
  });
  v1::QueryChainStatsResponse resp;
  resp.set_intents_total(total);
  resp.set_intents_finalized(finalized);
  resp.set_total_uploaded_bytes(static_cast<int64_t>(uploaded));
  return resp;
}

}  // namespace korvel::storage
