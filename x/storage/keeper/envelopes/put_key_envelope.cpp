/*
 * Turns a verified request into a stored key envelope with ids derived from its content. The
 * message path verifies the signed request and, when one is named, its upload session; the
 * delegated path applies its own address-only rules. Both then go through the same gates and end
 * in the same store step, which hashes a base text into the envelope and share ids, refuses an id
 * already in the store, writes the record and emits an untyped and a typed event. The gates must
 * come before the store step, which does not run them itself.
 */
#include "x/storage/keeper/envelopes/put_key_envelope.h"

#include <fmt/format.h>

#include "chain/errors.h"
#include "korvel/storage/v1/events.pb.h"
#include "x/storage/keeper/core/legacy_envelope_requests.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/core/typed_events.h"
#include "x/storage/keeper/deals/batch_commit.h"
#include "x/storage/keeper/envelopes/envelope_gates.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace {

// Sixteen hex digits keep 64 bits of the hash.
constexpr size_t kIdHexDigits = 16;

// The detail comes before the registered text, as in "share ... already holds envelopes of another
// intent: invalid request".
Error invalidPut(std::string_view detail) { return chain::wrap(ErrInvalidRequest, detail); }

// The upload session a put names must be the intent's and still able to settle.
Result<void> checkPutSession(const Keeper& keeper, const chain::Context& ctx,
                             const v1::MsgPutKeyEnvelope& msg, std::string_view intentId) {
  auto intent = keeper.GetIntent(ctx, intentId);
  if (!intent) return fail(ErrIntentNotFound);
  // The binding is checked against the intent first, so a session of some other intent is refused
  // before the session lookup.
  if (auto r = checkSessionBinding(*intent, msg.session_id()); !r) return r;
  auto sessions = keeper.sessions();
  if (!sessions) return fail(sessions.error());
  // Only the outcome of the lookup counts: it has to succeed for this session and this signer, and
  // the session it gives is not used further.
  auto session = (*sessions)->uploadSessionForSettle(ctx, msg.session_id(), msg.signer());
  if (!session) return fail(session.error());
  return {};
}

// Ids, recipient, mode and creator are passed beside the request because they are derived or come
// from the sender; the other fields are copied from it. The creation time is the block's, and
// revoked keeps its default of false.
v1::KeyEnvelope envelopeRecord(const chain::Context& ctx, std::string_view envelopeId,
                               std::string_view shareId, std::string_view recipient,
                               std::string_view mode, std::string_view creator,
                               const CreateKeyEnvelopeRequest& request) {
  v1::KeyEnvelope e;
  e.set_envelope_id(std::string(envelopeId));
  e.set_intent_id(request.intent_id);
  e.set_owner(request.owner);
  e.set_share_id(std::string(shareId));
  e.set_recipient(std::string(recipient));
  e.set_recipient_type(request.recipient_type);
  e.set_mode(std::string(mode));
  e.set_algorithm(request.algorithm);
  e.set_encrypted_data_key(request.encrypted_data_key);
  e.set_data_key_hash(request.data_key_hash);
  e.set_nonce(request.nonce);
  // The kdf message is created only when the request has one, so a reader can tell an absent kdf
  // from one with empty fields.
  if (request.kdf.present) {
    auto* kdf = e.mutable_kdf();
    kdf->set_name(request.kdf.name);
    kdf->set_salt(request.kdf.salt);
    kdf->set_memory_kib(request.kdf.memory_kib);
    kdf->set_iterations(request.kdf.iterations);
    kdf->set_parallelism(request.kdf.parallelism);
  }
  e.set_created_at_unix(ctx.blockTimeUnix());
  e.set_expires_at_unix(request.expires_at_unix);
  e.set_ephemeral_public_key(request.ephemeral_public_key);
  e.set_salt(request.salt);
  e.set_listing_id(request.listing_id);
  e.set_key_epoch(request.key_epoch);
  e.set_creator(std::string(creator));
  return e;
}

}  // namespace

// Order and separators are part of the ids: any change here gives the same request a new id, and a
// used request would no longer be recognised. Chain c, intent i, owner O, recipient R, type
// address, nonce n and account nonce 7 give "c|i|O|R|address|n|7".
std::string envelopeBase(std::string_view chainId, std::string_view recipient,
                         std::string_view recipientType, std::string_view creator,
                         const CreateKeyEnvelopeRequest& request) {
  std::string base = fmt::format("{}|{}|{}|{}|{}|{}|{}", chainId, request.intent_id, request.owner,
                                 recipient, recipientType, request.nonce, request.account_nonce);
  // Compared as text, not as accounts: a creator in bech32 form is appended even when the owner in
  // hex form is the same account.
  if (!creator.empty() && creator != request.owner) base += fmt::format("|{}", creator);
  return base;
}

Result<v1::MsgPutKeyEnvelopeResponse> storeKeyEnvelope(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       std::string_view recipient,
                                                       std::string_view mode,
                                                       std::string_view creator,
                                                       const CreateKeyEnvelopeRequest& request) {
  const std::string base =
      envelopeBase(ctx.chainId(), recipient, request.recipient_type, creator, request);
  const std::string envelopeId = "env_" + HashBytes(base).substr(0, kIdHexDigits);
  // The same request gives the same id, so the record itself marks the request as used. A revoked
  // envelope still blocks its id as long as its record is kept.
  if (keeper.store(ctx).has(KeyEnvelopeKey(envelopeId))) {
    return fail(chain::wrap(ErrActiveEnvelopeExists, "envelope authorization has already been used"));
  }
  const std::string& type = request.recipient_type;
  // Owner and agent envelopes get no share. For the others the "share|" prefix makes this hash
  // differ from the envelope id's, though both use the same base.
  const std::string shareId = type == "owner" || type == "agent"
                                  ? std::string()
                                  : "share_" + HashBytes("share|" + base).substr(0, kIdHexDigits);
  // Share ids are 64 bits: a ground one must not join another intent's share, whose revocation
  // would then reach this envelope or this one's reach it.
  if (!shareId.empty()) {
    bool foreign = false;
    auto probe = IterateEnvelopesByShare(keeper, ctx, shareId, [&](const v1::KeyEnvelope& e) {
      // The walk stops at the first envelope of another intent, so the flag cannot be overwritten
      // by a later one that belongs here.
      foreign = e.intent_id() != request.intent_id;
      return foreign;
    });
    if (!probe) return fail(probe.error());
    if (foreign) {
      return fail(chain::wrapf(ErrInvalidRequest,
                               "share {} already holds envelopes of another intent", shareId));
    }
  }
  const v1::KeyEnvelope envelope =
      envelopeRecord(ctx, envelopeId, shareId, recipient, mode, creator, request);
  if (auto r = SetKeyEnvelope(keeper, ctx, envelope); !r) return fail(r.error());

  ctx.events().emit("korvel.storage.put_key_envelope", {{"envelope_id", envelopeId},
                                                         {"intent_id", request.intent_id},
                                                         {"owner", request.owner},
                                                         {"recipient_type", type},
                                                         {"share_id", shareId},
                                                         {"creator", std::string(creator)}});
  // The typed event carries the recipient, which the event above leaves out; the creator is only
  // in the one above.
  v1::EventKeyEnvelopePut typed;
  typed.set_envelope_id(envelopeId);
  typed.set_intent_id(request.intent_id);
  typed.set_owner(request.owner);
  typed.set_recipient(std::string(recipient));
  typed.set_recipient_type(type);
  typed.set_share_id(shareId);
  if (auto r = emitTypedEvent(ctx, typed); !r) return fail(r.error());

  v1::MsgPutKeyEnvelopeResponse resp;
  resp.set_envelope_id(envelopeId);
  resp.set_share_id(shareId);
  return resp;
}

Result<v1::MsgPutKeyEnvelopeResponse> PutKeyEnvelopeVerified(
    const Keeper& keeper, const chain::Context& ctx, std::string_view recipient,
    std::string_view mode, std::string_view creator, const CreateKeyEnvelopeRequest& request) {
  // The gates see the request before its id is formed, so a recipient who still has a live
  // envelope is reported as that, not as a used authorization.
  if (auto r = checkEnvelopeGates(keeper, ctx, recipient, request); !r) return fail(r.error());
  return storeKeyEnvelope(keeper, ctx, recipient, mode, creator, request);
}

Result<v1::MsgPutKeyEnvelopeResponse> PutKeyEnvelope(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgPutKeyEnvelope& msg) {
  auto auth = verifyLegacyPutKeyEnvelope(keeper, ctx, msg);
  if (!auth) return fail(auth.error());
  // The session is optional. When named, it is checked against the intent of the verified request.
  if (!msg.session_id().empty()) {
    if (auto r = checkPutSession(keeper, ctx, msg, auth->request.intent_id); !r) {
      return fail(r.error());
    }
  }
  // Recipient and mode come from the verification result, and the message's signer is recorded as
  // creator.
  return PutKeyEnvelopeVerified(keeper, ctx, auth->recipient, auth->mode, msg.signer(),
                                auth->request);
}

Result<v1::MsgPutKeyEnvelopeResponse> PutDelegatedKeyEnvelopeVerified(
    const Keeper& keeper, const chain::Context& ctx, std::string_view recipient,
    std::string_view creator, const CreateKeyEnvelopeRequest& request) {
  // These checks run before the shared gates, and the store is read only after the request's own
  // fields have passed.
  if (request.recipient_type != "address") {
    return fail(invalidPut("delegated envelopes are address-bound only"));
  }
  if (request.ephemeral_public_key.empty() || request.salt.empty()) {
    return fail(invalidPut("delegated envelopes require an ecdh ephemeral key and salt"));
  }
  // sameOwner compares accounts, so the owner is refused in either address form.
  if (recipient.empty() || sameOwner(recipient, request.owner)) {
    return fail(invalidPut("delegated envelope recipient must be a buyer address"));
  }
  // Zero would mean an envelope that does not expire, so a delegated one must bring a positive
  // time; whether that time is already past is left to the gates.
  if (request.expires_at_unix <= 0) {
    return fail(invalidPut("delegated envelopes require the authorization expiry"));
  }
  // The mark is kept apart from the envelopes, so it bars a new put even when no envelope for this
  // recipient is stored.
  if (isDelegatedRevoked(keeper, ctx, request.intent_id, recipient)) {
    return fail(invalidPut("delegated authorization for this recipient was revoked"));
  }
  return PutKeyEnvelopeVerified(keeper, ctx, recipient, "address", creator, request);
}

}  // namespace korvel::storage
