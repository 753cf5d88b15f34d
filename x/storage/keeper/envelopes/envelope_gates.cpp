/*
 * Decides whether a new key envelope may be created, running its checks in a fixed order and
 * returning the first error. checkEnvelopeGates loads the intent, then tests its state and owner,
 * the wrapped key, the ECDH pair, the key-derivation cost and the expiry, all without touching
 * other envelopes. The walk over the intent's existing envelopes comes last and is skipped for
 * share and passcode types, which may have several live at once.
 */
#include "x/storage/keeper/envelopes/envelope_gates.h"

#include "chain/errors.h"
#include "util/quote.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/core/text_fold.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

bool isShareType(std::string_view type) { return type == "passcode" || type == "share"; }

Error invalid(std::string_view detail) { return chain::wrap(ErrInvalidRequest, detail); }

// The intent's state is tested before ownership, so a request from someone else on a terminated
// intent gets the terminated error. The key hash comes last, once the intent is known to be
// encrypted.
Result<void> checkIntent(const v1::Intent& intent, const CreateKeyEnvelopeRequest& request) {
  if (intent.status() == kIntentTerminated || intent.status() == kIntentExpired ||
      intent.storage_status() == kStorageDeleted ||
      intent.storage_status() == kStorageTerminating) {
    return fail(invalid("intent is terminated; new key envelopes are rejected"));
  }
  if (!intent.access_reason().empty()) {
    return fail(invalid("intent distribution is stopped (access_reason=" + intent.access_reason() +
                        "); new key envelopes are rejected"));
  }
  if (!intent.has_encryption()) {
    return fail(invalid("key envelopes are only for encrypted intents"));
  }
  // Compares accounts rather than texts, so a hex owner in the request matches a bech32 user on
  // the intent.
  if (!sameOwner(intent.user(), request.owner)) {
    return fail(chain::wrap(ErrInvalidClientSignature, "signer does not own the intent"));
  }
  if (request.algorithm.empty() || request.encrypted_data_key.empty()) {
    return fail(invalid("algorithm and encrypted_data_key are required"));
  }
  // Refused on its own, because an empty hash on the intent gives the request nothing to be
  // matched against.
  if (intent.encryption().key_hash().empty()) {
    return fail(chain::wrap(ErrDataKeyHashMismatch, "intent has no encryption key hash"));
  }
  if (request.data_key_hash.empty() || request.data_key_hash != intent.encryption().key_hash()) {
    return fail(chain::wrap(ErrDataKeyHashMismatch, "data key hash does not match the intent"));
  }
  return {};
}

Result<void> checkEcdhPair(const CreateKeyEnvelopeRequest& request) {
  if (request.recipient_type != "address") return {};
  const bool key = !request.ephemeral_public_key.empty();
  // Unequal flags mean that just one of the two is present. With both absent the envelope passes
  // here, and checkShareKDF looks at its kdf instead.
  if (key != !request.salt.empty()) {
    return fail(invalid("ephemeral_public_key and salt must be set together"));
  }
  // Case does not matter and a part of the name is enough: "x25519-ecdh-wrap" passes.
  if (key && lowerText(request.algorithm).find("ecdh") == std::string::npos) {
    return fail(invalid("address envelopes with ephemeral keys require ecdh-wrap algorithm"));
  }
  return {};
}

// Owner, agent and address envelopes: one live envelope per recipient.
Result<void> checkNoLiveDuplicate(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view recipient,
                                  const CreateKeyEnvelopeRequest& request) {
  const std::string& type = request.recipient_type;
  const bool accountType = type == "owner" || type == "agent" || type == "address";
  const int64_t now = ctx.blockTimeUnix();
  bool duplicate = false;
  auto walk = IterateEnvelopesByIntent(
      keeper, ctx, request.intent_id, [&](const v1::KeyEnvelope& e) {
        // Returning false moves the walk on to the next envelope, returning true ends it. Revoked
        // envelopes and those of another type do not block a new one.
        if (e.revoked() || e.recipient_type() != type) return false;
        // An expiry of 0 means the envelope does not expire. One that expires exactly at the block
        // time is already dead, matching the expiry gate for new requests.
        if (e.expires_at_unix() != 0 && e.expires_at_unix() <= now) return false;
        // Account recipients may be spelled in hex or bech32 and still be the same holder; for
        // other types the stored text must match exactly.
        duplicate = accountType ? sameOwner(e.recipient(), recipient) : e.recipient() == recipient;
        return duplicate;
      });
  if (!walk) return fail(walk.error());
  if (duplicate) return fail(ErrActiveEnvelopeExists);
  return {};
}

}  // namespace

Result<void> checkShareKDF(const CreateKeyEnvelopeRequest& request) {
  const std::string& type = request.recipient_type;
  const PasscodeKDFParams& kdf = request.kdf;
  const bool share = isShareType(type);
  // An address envelope with an ephemeral key is left out, since its salt belongs to the key
  // exchange rather than to a kdf.
  const bool checked =
      share || (type == "address" && request.ephemeral_public_key.empty() && kdf.present);
  if (!checked) return {};
  if (kdf.salt.empty()) {
    if (share) return fail(invalid("kdf with a salt is required for secret-shared envelopes"));
    return {};
  }
  const std::string name = lowerText(kdf.name);
  // Looks for the family name inside the text, so "PBKDF2-SHA256" is recognised. 309999 iterations
  // fail and 310000 pass.
  if (name.find("pbkdf2") != std::string::npos) {
    if (kdf.iterations < kMinPbkdf2Iterations) {
      return fail(chain::wrapf(ErrInvalidRequest, "pbkdf2 iterations {} below the minimum {}",
                               kdf.iterations, kMinPbkdf2Iterations));
    }
    return {};
  }
  if (name.find("argon2") != std::string::npos) {
    // All three parameters must reach their minimum; more passes do not make up for too little
    // memory.
    if (kdf.iterations < 1 || kdf.memory_kib < kMinArgon2MemoryKib || kdf.parallelism < 1) {
      return fail(invalid(
          "argon2 parameters below the minimum cost (1 pass, 65536 KiB, parallelism 1)"));
    }
    return {};
  }
  return fail(chain::wrapf(ErrInvalidRequest, "unsupported kdf {}", quote(kdf.name)));
}

Result<void> checkEnvelopeGates(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view recipient,
                                const CreateKeyEnvelopeRequest& request) {
  auto intent = keeper.GetIntent(ctx, request.intent_id);
  if (!intent) return fail(ErrIntentNotFound);
  if (auto r = checkIntent(*intent, request); !r) return r;
  if (auto r = checkEcdhPair(request); !r) return r;
  if (auto r = checkShareKDF(request); !r) return r;
  // 0 stands for no expiry and skips the test. A request expiring at the current block time is
  // refused, as it would never be live.
  if (request.expires_at_unix > 0 && ctx.blockTimeUnix() >= request.expires_at_unix) {
    return fail(invalid("envelope already expired"));
  }
  if (isShareType(request.recipient_type)) return {};
  return checkNoLiveDuplicate(keeper, ctx, recipient, request);
}

}  // namespace korvel::storage
