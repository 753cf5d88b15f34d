/*
 * Hands an intent to a new owner, either on the owner's own message or on a signature over a
 * digest supplied by the caller. Both ways apply the same state checks, store the new owner with a
 * raised transfer nonce, and then withdraw the previous owner's envelopes and session records.
 * Because the message path raises the nonce as well, an authorization made for the earlier nonce
 * no longer passes after either kind of transfer. A separate query tells whether a recipient holds
 * a usable envelope for an intent.
 */
#include "x/storage/keeper/deals/ownership_transfer.h"

#include <algorithm>
#include <optional>
#include <string>

#include "chain/address.h"
#include "crypto/hash.h"
#include "korvel/storage/v1/events.pb.h"
#include "legacysign/signature.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/core/typed_events.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// The first matching reason decides the error text. Settled intents have no check of their own:
// they are refused as deleted, since settling sets that storage status.
Result<void> transferAllowed(const v1::Intent& intent) {
  auto refuse = [](std::string detail) -> Result<void> {
    return fail(chain::wrap(ErrInvalidIntentState, detail));
  };
  if (intent.status() == kIntentTerminated) {
    return refuse("terminated intent cannot be transferred");
  }
  if (intent.status() == kIntentExpired) return refuse("expired intent cannot be transferred");
  if (intent.storage_status() == kStorageDeleted) {
    return refuse("deleted intent cannot be transferred");
  }
  if (intent.storage_status() == kStorageTerminating) {
    return refuse("terminating intent cannot be transferred");
  }
  // Any reason blocks the transfer, not only a moderation hold. A deal whose billing has run out
  // is caught here too, because its expiry leaves a reason behind.
  if (!intent.access_reason().empty()) {
    return refuse("intent distribution is stopped (access_reason=" + intent.access_reason() +
                  "); it cannot be transferred");
  }
  // An intent without a session may change hands before it is finalized; one with a session must
  // wait until then.
  const bool unsettled = IntentUnfinalized(intent.status());
  if (!intent.session_id().empty() && unsettled) {
    return refuse(
        "an intent funded by an upload session cannot be transferred before it is "
        "finalized");
  }
  return {};
}

// The account text an intent is handed to: hex (with or without "0x") as its bech32 form,
// bech32 under the chain's prefix as given. The stored owner is later paid, refunded and
// compared with transaction signers, all of which read bech32.
std::optional<std::string> newOwnerAccount(std::string_view text) {
  // Hex is tried first, and only text that is not a hex account is read as bech32. Text that is
  // neither gives no value, which callers report as an invalid new owner.
  if (auto hex = hexAccountToBech32(text)) return *hex;
  if (chain::accAddressFromBech32(text)) return std::string(text);
  return std::nullopt;
}

// Counts of what the previous owner lost, kept for the transfer event.
struct OwnerCleanup {
  uint64_t revoked = 0;
  uint64_t dropped = 0;
};

// Runs after the intent has been saved under its new owner, so the previous owner must be passed
// in and cannot be read from the intent. Envelopes are revoked first, then records dropped; a
// failure in either step fails the transfer.
Result<OwnerCleanup> withdrawPreviousOwner(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view intentId,
                                           std::string_view previousOwner) {
  auto sessions = keeper.sessions();
  if (!sessions) return fail(sessions.error());
  auto revoked = (*sessions)->revokeOwnerEnvelopes(ctx, intentId, previousOwner);
  if (!revoked) return fail(revoked.error());
  auto dropped = (*sessions)->DropRecordsForIntent(ctx, intentId, previousOwner);
  if (!dropped) return fail(dropped.error());
  return OwnerCleanup{*revoked, *dropped};
}

}  // namespace

// Reads bech32 or hex. Text that is empty or cannot be parsed gives false, so false does not mean
// that the address is valid; the transfer paths check validity before they call this.
bool zeroAddress(std::string_view text) {
  if (text.empty()) return false;
  auto bytes = chain::accAddressFromBech32(text);
  if (!bytes) {
    auto converted = hexAccountToBech32(text);
    if (!converted) return false;
    bytes = chain::accAddressFromBech32(*converted);
    if (!bytes) return false;
  }
  // The emptiness test is needed because all_of is true for an empty range.
  return !bytes->empty() &&
         std::all_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b == 0; });
}

Result<v1::MsgTransferIntentResponse> TransferIntentAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgTransferIntent& msg) {
  auto found = keeper.GetIntent(ctx, msg.intent_id());
  if (!found) return fail(Error::of(ErrIntentNotFound));
  v1::Intent intent = std::move(*found);
  if (intent.user() != msg.signer()) {
    return fail(chain::wrap(ErrInvalidRequest, "intent owner mismatch"));
  }
  if (auto ok = transferAllowed(intent); !ok) return fail(ok.error());

  auto converted = newOwnerAccount(msg.new_owner());
  if (!converted) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid new owner: {}", msg.new_owner()));
  }
  const std::string to = std::move(*converted);
  // Compared after conversion, so the current owner's account written in hex is recognised as the
  // same owner.
  if (to == intent.user()) {
    return fail(chain::wrap(ErrInvalidRequest, "new owner is the current owner"));
  }
  if (zeroAddress(to)) {
    return fail(chain::wrap(ErrInvalidRequest, "new owner cannot be the zero address"));
  }

  // Copied before set_user replaces it; the cleanup and both events need the old owner.
  const std::string from = intent.user();
  intent.set_user(to);
  intent.set_transfer_nonce(intent.transfer_nonce() + 1);
  if (auto w = keeper.SetIntent(ctx, intent); !w) return fail(w.error());
  auto cleanup = withdrawPreviousOwner(keeper, ctx, intent.intent_id(), from);
  if (!cleanup) return fail(cleanup.error());

  ctx.events().emit("korvel.storage.intent_transferred",
                    {{"intent_id", intent.intent_id()},
                     {"from", from},
                     {"to", to},
                     {"records_dropped", std::to_string(cleanup->dropped)},
                     {"owner_envelopes_revoked", std::to_string(cleanup->revoked)}});
  // This path sends the transfer twice, as a plain event with the cleanup counts and as a typed
  // one with just the id and the two owners.
  v1::EventIntentTransferred typed;
  typed.set_intent_id(intent.intent_id());
  typed.set_from(from);
  typed.set_to(to);
  if (auto e = emitTypedEvent(ctx, typed); !e) return fail(e.error());

  v1::MsgTransferIntentResponse out;
  out.set_intent_id(intent.intent_id());
  out.set_from(from);
  out.set_to(to);
  return out;
}

// Forwards unchanged to TransferIntentAs, so both entry points apply the same checks.
Result<v1::MsgTransferIntentResponse> TransferIntent(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgTransferIntent& msg) {
  return TransferIntentAs(keeper, ctx, msg);
}

// Recovers the public key from the signature, derives its account in bech32 and accepts it only if
// that text equals the owner. The owner must therefore be given in bech32, as the intent stores
// it.
Result<std::string> recoverTransferSigner(BytesView digest, BytesView signature,
                                          std::string_view owner) {
  // The copy below fills a fixed-size hash, so a longer digest would run past its end and a
  // shorter one would leave zero bytes in it.
  if (digest.size() != Hash256{}.size()) {
    return fail(chain::wrap(ErrInvalidClientSignature, "digest must be 32 bytes"));
  }
  Hash256 hash{};
  std::copy(digest.begin(), digest.end(), hash.begin());
  Bytes sig(signature.begin(), signature.end());
  // Signers may write the recovery id as 0 and 1 or as 27 and 28. The second form is brought down
  // to the first, so 28 becomes 1, while values up to 26 stay as they are. The change is made on a
  // copy.
  if (sig.size() == 65 && sig[64] > 26) sig[64] -= 27;
  auto key = legacysign::recoverSigner(hash, sig);
  if (!key) return fail(chain::wrap(ErrInvalidClientSignature, key.error().text()));
  auto signer = hexAccountToBech32(legacysign::AccountAddress(*key));
  if (!signer) return fail(chain::wrap(ErrInvalidClientSignature, "invalid signer"));
  if (*signer != owner) {
    return fail(
        chain::wrap(ErrInvalidClientSignature, "signature does not match the intent owner"));
  }
  return *signer;
}

// The signature stands in for the owner's message, so no transaction signer is checked here. All
// checks run before the first write, with the state, names, nonce and deadline ahead of the
// costlier key recovery.
Result<void> TransferIntentWithSig(const Keeper& keeper, const chain::Context& ctx,
                                   std::string_view intentId, std::string_view owner,
                                   std::string_view newOwner, uint64_t nonce, int64_t deadline,
                                   BytesView digest, BytesView altDigest, BytesView signature) {
  auto found = keeper.GetIntent(ctx, intentId);
  if (!found) return fail(Error::of(ErrIntentNotFound));
  v1::Intent intent = std::move(*found);
  if (auto ok = transferAllowed(intent); !ok) return fail(ok.error());
  if (owner != intent.user()) {
    return fail(chain::wrap(ErrInvalidRequest, "intent owner mismatch"));
  }
  if (newOwner.empty() || newOwner == owner) {
    return fail(chain::wrap(ErrInvalidRequest, "invalid new owner"));
  }
  auto to = newOwnerAccount(newOwner);
  if (!to) return fail(chain::wrapf(ErrInvalidRequest, "invalid new owner: {}", newOwner));
  // The owner's own account in hex form is no new owner either.
  if (*to == owner) return fail(chain::wrap(ErrInvalidRequest, "invalid new owner"));
  // Works on the text as given, since zeroAddress reads hex as well as bech32.
  if (zeroAddress(newOwner)) {
    return fail(chain::wrap(ErrInvalidRequest, "new owner cannot be the zero address"));
  }
  // The nonce must match exactly. With 4 stored only 4 passes, and the transfer then stores 5, so
  // the same authorization cannot be used again.
  if (nonce != intent.transfer_nonce()) {
    return fail(chain::wrapf(ErrInvalidAccountNonce, "transfer nonce got {} want {}", nonce,
                             intent.transfer_nonce()));
  }
  // Zero or a negative deadline means no time limit. The deadline itself is already too late: with
  // 100, a block at 99 passes and one at 100 does not.
  if (deadline > 0 && ctx.blockTimeUnix() >= deadline) {
    return fail(chain::wrap(ErrInvalidRequest, "transfer authorization expired"));
  }
  if (signature.size() != 65) {
    return fail(chain::wrap(ErrInvalidClientSignature, "signature must be 65 bytes"));
  }
  auto signer = recoverTransferSigner(digest, signature, owner);
  // Any failure with the first digest leads to a second try if another digest was given. If both
  // fail, the caller sees the second error.
  if (!signer && !altDigest.empty()) signer = recoverTransferSigner(altDigest, signature, owner);
  if (!signer) return fail(signer.error());
  if (*signer != owner) {
    return fail(
        chain::wrap(ErrInvalidClientSignature, "signature does not match the intent owner"));
  }

  const std::string from = intent.user();
  intent.set_user(*to);
  intent.set_transfer_nonce(intent.transfer_nonce() + 1);
  if (auto w = keeper.SetIntent(ctx, intent); !w) return fail(w.error());
  auto cleanup = withdrawPreviousOwner(keeper, ctx, intent.intent_id(), from);
  if (!cleanup) return fail(cleanup.error());
  // The nonce reported is the raised one, which the next authorization must carry. This path sends
  // only the plain event.
  ctx.events().emit("korvel.storage.intent_transferred",
                    {{"intent_id", intent.intent_id()},
                     {"from", from},
                     {"to", intent.user()},
                     {"records_dropped", std::to_string(cleanup->dropped)},
                     {"owner_envelopes_revoked", std::to_string(cleanup->revoked)},
                     {"transfer_nonce", std::to_string(intent.transfer_nonce())}});
  return {};
}

// An envelope counts if it is not revoked, is addressed to an account and has not run out. An
// expiry of zero or less means no end, and an expiry equal to the block time has already passed.
Result<bool> HasActiveEnvelope(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view intentId, std::string_view recipient) {
  auto sessions = keeper.sessions();
  if (!sessions) return fail(sessions.error());
  const int64_t now = ctx.blockTimeUnix();
  bool active = false;
  auto walk = (*sessions)->IterateEnvelopesByIntent(ctx, intentId, [&](const v1::KeyEnvelope& e) {
    // Each envelope overwrites the flag, so the answer depends on the walk ending when the
    // callback returns true; otherwise a later unusable envelope would hide an earlier match. With
    // no envelopes it stays false.
    active = !e.revoked() && e.recipient_type() == "address" &&
             (e.expires_at_unix() <= 0 || now < e.expires_at_unix()) &&
             sameOwner(e.recipient(), recipient);
    return active;
  });
  if (!walk) return fail(walk.error());
  return active;
}

}  // namespace korvel::storage
