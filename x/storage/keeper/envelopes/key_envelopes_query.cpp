/*
 * Answers a filtered, paged query over stored key envelopes. A scope is required; the walk then
 * takes the narrowest index the request allows, intent before share, and otherwise goes through
 * all envelopes. One visitor serves the three walks and holds the state of the page: envelopes
 * met, matches still to skip and the response being filled.
 */
#include "x/storage/keeper/envelopes/key_envelopes_query.h"

#include <algorithm>

#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

constexpr uint32_t kDefaultLimit = 200;
constexpr uint32_t kMaxLimit = 1000;

// An expiry of zero means none; otherwise the envelope is out from its expiry second on, even when
// revoked ones are asked for.
bool leftOut(const v1::KeyEnvelope& e, const v1::QueryKeyEnvelopesRequest& req, int64_t now) {
  if (e.revoked() && !req.include_revoked()) return true;
  if (e.expires_at_unix() > 0 && now >= e.expires_at_unix()) return true;
  if (!req.owner().empty() && !sameOwner(e.owner(), req.owner())) return true;
  if (!req.recipient().empty() && req.recipient() != e.recipient()) return true;
  return !req.recipient_type().empty() && req.recipient_type() != e.recipient_type();
}

}  // namespace

Result<v1::QueryKeyEnvelopesResponse> QueryKeyEnvelopes(const Keeper& keeper,
                                                        const chain::Context& ctx,
                                                        const v1::QueryKeyEnvelopesRequest& req) {
  if (req.intent_id().empty() && req.share_id().empty() && req.owner().empty() &&
      req.recipient().empty()) {
    return fail(ErrKeyEnvelopeQueryScope);
  }
  const int64_t now = ctx.blockTimeUnix();
  const uint32_t limit = req.limit() == 0 ? kDefaultLimit : std::min(req.limit(), kMaxLimit);
  // A larger offset could not be used up anyway, as at most 5000 envelopes are met.
  uint32_t skip = std::min(req.offset(), kKeyEnvelopeScanCap);

  v1::QueryKeyEnvelopesResponse resp;
  uint32_t met = 0;
  // Every envelope met counts toward the cap, matched or not, so the walk stays bounded.
  auto visit = [&](const v1::KeyEnvelope& e) {
    // Tested before the cap, so a page that fills on the 5000th envelope ends without the
    // truncated mark.
    if (static_cast<uint32_t>(resp.envelopes_size()) >= limit) return true;
    if (met >= kKeyEnvelopeScanCap) {
      resp.set_truncated(true);
      return true;
    }
    ++met;
    if (leftOut(e, req, now)) return false;
    // Only matches use up the offset; envelopes filtered out do not.
    if (skip > 0) {
      --skip;
    } else {
      *resp.add_envelopes() = e;
    }
    return false;
  };
  if (!req.intent_id().empty()) {
    if (auto r = IterateEnvelopesByIntent(keeper, ctx, req.intent_id(), visit); !r) {
      return fail(r.error());
    }
  } else if (!req.share_id().empty()) {
    if (auto r = IterateEnvelopesByShare(keeper, ctx, req.share_id(), visit); !r) {
      return fail(r.error());
    }
  } else {
    IterateEnvelopes(keeper, ctx, visit);
  }
  resp.set_returned(static_cast<uint32_t>(resp.envelopes_size()));
  return resp;
}

}  // namespace korvel::storage
