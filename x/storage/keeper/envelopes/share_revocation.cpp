/*
 * Withdraws key envelopes by storing them again as revoked and without their wrapped key. The two
 * share entry points differ only in how they establish the owner and the envelope list, and then
 * meet in one routine that rewrites, marks and reports. The ownership-change path picks its own
 * candidates from a single intent and shares just the rewrite step. Both paths finish reading the
 * index before they write to it.
 */
#include "x/storage/keeper/envelopes/share_revocation.h"

#include <string>

#include "chain/errors.h"
#include "korvel/storage/v1/events.pb.h"
#include "x/storage/keeper/core/legacy_envelope_requests.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/core/share_owner.h"
#include "x/storage/keeper/core/typed_events.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// The wrapped key is erased; everything else stays for the record.
Result<void> revokeEnvelope(const Keeper& keeper, const chain::Context& ctx,
                            v1::KeyEnvelope envelope) {
  // The parameter is a copy, so the caller's list keeps the old flag and key while the store
  // receives the changed envelope.
  envelope.set_revoked(true);
  envelope.clear_encrypted_data_key();
  return SetKeyEnvelope(keeper, ctx, envelope);
}

}  // namespace

Result<v1::MsgRevokeShareResponse> revokeShareEnvelopes(
    const Keeper& keeper, const chain::Context& ctx, std::string_view shareId,
    std::string_view owner, const std::vector<v1::KeyEnvelope>& envelopes) {
  for (const v1::KeyEnvelope& e : envelopes) {
    if (auto r = revokeEnvelope(keeper, ctx, e); !r) return fail(r.error());
    // Only an address can be barred from delegated puts, so a passcode envelope gets no mark. The
    // mark is set per intent and recipient, and also for envelopes that were revoked before.
    if (e.recipient_type() == "address") {
      setDelegatedRevocation(keeper, ctx, e.intent_id(), e.recipient());
    }
  }
  // The count is the length of the list, not the number of changes: two live envelopes and one
  // already revoked give 3.
  const auto count = static_cast<uint32_t>(envelopes.size());
  ctx.events().emit("korvel.storage.revoke_share", {{"share_id", std::string(shareId)},
                                                     {"owner", std::string(owner)},
                                                     {"envelopes", std::to_string(count)}});
  v1::EventShareRevoked typed;
  typed.set_share_id(std::string(shareId));
  typed.set_owner(std::string(owner));
  typed.set_envelopes(count);
  if (auto r = emitTypedEvent(ctx, typed); !r) return fail(r.error());
  v1::MsgRevokeShareResponse resp;
  resp.set_share_id(std::string(shareId));
  resp.set_revoked_envelopes(count);
  return resp;
}

Result<v1::MsgRevokeShareResponse> RevokeShare(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::MsgRevokeShare& msg) {
  auto verified = verifyLegacyRevokeShare(keeper, ctx, msg);
  if (!verified) return fail(verified.error());
  return revokeShareEnvelopes(keeper, ctx, verified->request.share_id, verified->request.owner,
                              verified->envelopes);
}

Result<v1::MsgRevokeShareResponse> RevokeShareAs(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgRevokeShare& msg) {
  std::vector<v1::KeyEnvelope> envelopes;
  // Returning false keeps the walk going, so the whole share is gathered before anything is
  // rewritten.
  auto walk = IterateEnvelopesByShare(keeper, ctx, msg.share_id(), [&](const v1::KeyEnvelope& e) {
    envelopes.push_back(e);
    return false;
  });
  if (!walk) return fail(walk.error());
  // One share id can cover envelopes of several intents; this narrows the list to those whose
  // intent belongs to the signer.
  auto owned = ownedShareEnvelopes(keeper, ctx, envelopes, msg.signer());
  if (!owned) return fail(owned.error());
  return revokeShareEnvelopes(keeper, ctx, msg.share_id(), owned->intentUser, owned->envelopes);
}

Result<uint64_t> revokeOwnerEnvelopes(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view intentId, std::string_view previousOwner) {
  // Collected first: the walk reads the index that the rewrites touch.
  std::vector<v1::KeyEnvelope> candidates;
  auto walk = IterateEnvelopesByIntent(keeper, ctx, intentId, [&](const v1::KeyEnvelope& e) {
    // Skipping revoked envelopes makes a repeated call return 0.
    if (e.revoked()) return false;
    const std::string& type = e.recipient_type();
    // Envelopes addressed to third parties and passcode envelopes stay live when the intent
    // changes hands.
    const bool served = type == "owner" || type == "agent" ||
                        (type == "address" && sameOwner(e.recipient(), previousOwner));
    if (served && sameOwner(e.owner(), previousOwner)) candidates.push_back(e);
    return false;
  });
  if (!walk) return fail(walk.error());
  for (const v1::KeyEnvelope& e : candidates) {
    if (auto r = revokeEnvelope(keeper, ctx, e); !r) return fail(r.error());
  }
  return static_cast<uint64_t>(candidates.size());
}

}  // namespace korvel::storage
