/*
 * Decodes the JSON request carried by a put-envelope or revoke-share message and ties it to that
 * message. The payload is decoded first because the later checks read its fields; the chain is
 * compared next, then the owner against the signer, then the intent or share id, and the first
 * failure is returned. The put path ends there, while the revoke path goes on to collect the
 * share's envelopes and keep those the owner holds.
 */
#include "x/storage/keeper/core/legacy_envelope_requests.h"

#include "chain/errors.h"
#include "config/address.h"
#include "legacysign/signature.h"
#include "util/quote.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/core/share_owner.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

constexpr std::string_view kPasscodeRecipient = "passcode";
constexpr std::string_view kDefaultShareMode = "link_fragment";

// The share forms keep the envelope's content and drop the payload's own credentials.
template <class Share>
CreateKeyEnvelopeRequest contentOf(const Share& share) {
  // What is not copied stays at its default: the account nonce, the public key, the signature and
  // the agent members. The recipient fields are left to the caller, since the two share forms fill
  // them differently. A content member added to the records must be added here too, or the share
  // forms lose it silently.
  CreateKeyEnvelopeRequest r;
  r.chain_id = share.chain_id;
  r.intent_id = share.intent_id;
  r.owner = share.owner;
  r.algorithm = share.algorithm;
  r.encrypted_data_key = share.encrypted_data_key;
  r.data_key_hash = share.data_key_hash;
  r.nonce = share.nonce;
  r.kdf = share.kdf;
  r.expires_at_unix = share.expires_at_unix;
  r.listing_id = share.listing_id;
  r.key_epoch = share.key_epoch;
  return r;
}

}  // namespace

Result<void> requireLegacyChain(std::string_view payloadChainId, const chain::Context& ctx) {
  // Tested apart from the comparison so that a payload without the member gets its own message.
  if (payloadChainId.empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "legacy payload chain_id is required"));
  }
  if (payloadChainId != ctx.chainId()) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "legacy payload chain_id {} does not match chain {}",
                             quote(payloadChainId), quote(ctx.chainId())));
  }
  return {};
}

Result<void> requireSigner(std::string_view signer, std::string_view payloadOwner) {
  if (!config::MatchesLegacyAddress(signer, payloadOwner)) {
    // The arguments run opposite to the parameters: the message names the payload's owner first,
    // then the signer.
    return fail(chain::wrapf(ErrInvalidClientSignature,
                             "legacy payload signer {} does not match {}", payloadOwner, signer));
  }
  return {};
}

// The keeper is not read, so both overloads give the same result.
Result<envelopeAuth> decodeEnvelopeAuth(const Keeper&, const v1::MsgPutKeyEnvelope& msg) {
  return decodeEnvelopeAuth(msg);
}

Result<envelopeAuth> decodeEnvelopeAuth(const v1::MsgPutKeyEnvelope& msg) {
  const std::string& type = msg.recipient_type();
  envelopeAuth auth;
  if (type == "address") {
    CreateAddressShareRequest share;
    if (auto r = decodeLegacyRequest(msg.legacy_request(), share); !r) return fail(r.error());
    auth.request = contentOf(share);
    // The normalized spelling goes into the request and, below, into auth.recipient, so the two
    // agree.
    auth.request.recipient = legacysign::NormalizeAddress(share.recipient);
    auth.request.recipient_type = "address";
    auth.request.ephemeral_public_key = share.ephemeral_public_key;
    auth.request.salt = share.salt;
    auth.recipient = auth.request.recipient;
    auth.mode = "address";
    return auth;
  }
  // Both words decode alike and get the fixed recipient "passcode"; the message's own word
  // survives only in recipient_type.
  if (type == "passcode" || type == "share") {
    CreatePasscodeShareRequest share;
    if (auto r = decodeLegacyRequest(msg.legacy_request(), share); !r) return fail(r.error());
    auth.request = contentOf(share);
    auth.request.recipient = kPasscodeRecipient;
    auth.request.recipient_type = type;
    auth.recipient = kPasscodeRecipient;
    // A payload mode of "qr" stays "qr"; an empty or absent one becomes "link_fragment".
    auth.mode = share.mode.empty() ? std::string(kDefaultShareMode) : share.mode;
    return auth;
  }
  // Decoding straight into auth.request keeps the payload's credentials, unlike the share forms.
  if (auto r = decodeLegacyRequest(msg.legacy_request(), auth.request); !r) return fail(r.error());
  // An empty message type accepts whatever the payload says; otherwise the two must be equal, so
  // "owner" over a payload saying "address" is refused.
  if (!type.empty() && type != auth.request.recipient_type) {
    return fail(
        chain::wrap(ErrInvalidClientSignature, "recipient type does not match the payload"));
  }
  auth.recipient = auth.request.recipient;
  return auth;
}

Result<envelopeAuth> verifyLegacyPutKeyEnvelope(const Keeper& keeper, const chain::Context& ctx,
                                                const v1::MsgPutKeyEnvelope& msg) {
  auto auth = decodeEnvelopeAuth(keeper, msg);
  if (!auth) return fail(auth.error());
  if (auto r = requireLegacyChain(auth->request.chain_id, ctx); !r) return fail(r.error());
  if (auto r = requireSigner(msg.signer(), auth->request.owner); !r) return fail(r.error());
  if (auth->request.intent_id != msg.intent_id()) {
    return fail(chain::wrap(ErrInvalidClientSignature, "intent id does not match the payload"));
  }
  return auth;
}

Result<LegacyRevokeShare> verifyLegacyRevokeShare(const Keeper& keeper, const chain::Context& ctx,
                                                  const v1::MsgRevokeShare& msg) {
  LegacyRevokeShare out;
  if (auto r = decodeLegacyRequest(msg.legacy_request(), out.request); !r) return fail(r.error());
  if (auto r = requireLegacyChain(out.request.chain_id, ctx); !r) return fail(r.error());
  if (auto r = requireSigner(msg.signer(), out.request.owner); !r) return fail(r.error());
  // The separate test for empty matters when both ids are empty: they are equal, yet the request
  // is refused.
  if (out.request.share_id.empty() || out.request.share_id != msg.share_id()) {
    return fail(chain::wrap(ErrInvalidClientSignature, "share id does not match the payload"));
  }
  auto sessions = keeper.sessions();
  if (!sessions) return fail(sessions.error());
  auto walk =
      (*sessions)->IterateEnvelopesByShare(ctx, msg.share_id(), [&](const v1::KeyEnvelope& e) {
        out.envelopes.push_back(e);
        // False keeps the walk going, so the whole share is collected.
        return false;
      });
  if (!walk) return fail(walk.error());
  auto owned = ownedShareEnvelopes(keeper, ctx, out.envelopes, out.request.owner);
  if (!owned) return fail(owned.error());
  // Replaces the walked list, so envelopes on other owners' intents do not reach the caller.
  out.envelopes = std::move(owned->envelopes);
  return out;
}

}  // namespace korvel::storage
