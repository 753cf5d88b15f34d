/*
 * Answers receipt reads by intent, by shard, or over the whole store. Lookups by intent and by
 * hash use their own keeper walks, whereas a CID is matched by scanning all receipts. Except for
 * the intent lookup, results are capped, and passing the cap gives an error instead of a partial
 * list.
 */
#include "x/storage/keeper/queries/receipt_queries.h"

#include <string>
#include <string_view>

#include "x/storage/keeper/core/query_scan_limit.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// Returns a view into the argument, which must outlive it. For " ab " the first kept index is 1
// and the last is 2, so the length is 2 - 1 + 1 = 2.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  // Blank or empty text has no kept character; without this return, substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Callers ask this before appending, so a response may hold exactly the limit and only a further
// receipt causes refusal.
bool full(const v1::QueryReceiptsResponse& resp) {
  return static_cast<uint32_t>(resp.receipts_size()) >= kQueryScanLimit;
}

}  // namespace

Result<v1::QueryReceiptsResponse> QueryReceipts(const Keeper& keeper, const chain::Context& ctx,
                                                const v1::QueryReceiptsRequest& req) {
  v1::QueryReceiptsResponse resp;
  // The intent id is used untrimmed, unlike the shard fields below.
  if (!req.intent_id().empty()) {
    auto walk = keeper.IterateIntentReceipts(ctx, req.intent_id(), [&](const v1::MinerReceipt& r) {
      *resp.add_receipts() = r;
      return false;
    });
    if (!walk) return fail(walk.error());
    return resp;
  }
  bool overLimit = false;
  keeper.IterateReceipts(ctx, [&](const v1::MinerReceipt& r) {
    if (full(resp)) {
      overLimit = true;
      return true;
    }
    *resp.add_receipts() = r;
    return false;
  });
  if (overLimit) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "receipts: no intent_id filter and more than {} receipts on chain; "
                             "pass intent_id to narrow the scan",
                             kQueryScanLimit));
  }
  return resp;
}

Result<v1::QueryReceiptsResponse> QueryReceiptsByShard(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::QueryReceiptsByShardRequest& req) {
  // The hash is copied into a string of its own, while the CID stays a view into req, which lives
  // through the call.
  const std::string hash(trimmed(req.shard_hash()));
  const std::string_view cid = trimmed(req.shard_cid());
  v1::QueryReceiptsResponse resp;
  bool overLimit = false;
  // A hash settles the lookup even if it finds nothing; there is no fallback to the CID. Blank
  // text counts as no hash.
  if (!hash.empty()) {
    auto walk = keeper.IterateShardReceipts(ctx, hash, [&](const v1::MinerReceipt& r) {
      if (full(resp)) {
        overLimit = true;
        return true;
      }
      *resp.add_receipts() = r;
      return false;
    });
    // A failed walk is reported before the limit.
    if (!walk) return fail(walk.error());
    if (overLimit) {
      return fail(chain::wrapf(ErrInvalidRequest,
                               "receipts_by_shard: more than {} receipts for hash {}",
                               kQueryScanLimit, hash));
    }
    return resp;
  }
  if (cid.empty()) {
    return fail(
        chain::wrap(ErrInvalidRequest, "receipts_by_shard: shard_hash or shard_cid is required"));
  }
  keeper.IterateReceipts(ctx, [&](const v1::MinerReceipt& r) {
    // Checked before the CID is compared: once the response is full, the next receipt stops the
    // scan even if its CID differs. Receipts that don't match use up none of the limit.
    if (full(resp)) {
      overLimit = true;
      return true;
    }
    if (r.shard_cid() == cid) *resp.add_receipts() = r;
    return false;
  });
  if (overLimit) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "receipts_by_shard: CID lookup exceeded {} receipts; pass shard_hash "
                             "instead",
                             kQueryScanLimit));
  }
  return resp;
}

}  // namespace korvel::storage
