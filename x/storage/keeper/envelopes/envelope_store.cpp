/*
 * Stores each key envelope under its own id and lists that id in an index by intent and, when it
 * has a share id, in a second index by share. The indexes hold only ids, so walking one loads each
 * record through GetKeyEnvelope. Saving and deleting touch the record and its index entries
 * together. Delegated revocations are separate marks, keyed by intent and canonical recipient.
 */
#include "x/storage/keeper/envelopes/envelope_store.h"

#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/envelopes/canonical_recipient.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

std::optional<v1::KeyEnvelope> decodeEnvelope(BytesView raw) {
  v1::KeyEnvelope envelope;
  if (!decodeRecord(raw, envelope)) return std::nullopt;
  return envelope;
}

// Visits the envelopes whose index key starts with first, until fn returns true or the range ends.
Result<void> walkIndex(const Keeper& keeper, const chain::Context& ctx,
                       const coll::KeySet<EnvelopeIndexKey>& set, std::string_view first,
                       const EnvelopeVisit& fn) {
  auto range = set.prefixRange(std::string(first));
  if (!range) return fail(range.error());
  return set.walk(ctx, *range, [&](const EnvelopeIndexKey& k) {
    auto envelope = GetKeyEnvelope(keeper, ctx, k.second);
    // An id whose record is absent or unreadable is passed over with false, so one bad record does
    // not end the walk.
    return envelope ? fn(*envelope) : false;
  });
}

}  // namespace

Result<void> SetKeyEnvelope(const Keeper& keeper, const chain::Context& ctx,
                            const v1::KeyEnvelope& envelope) {
  // Encoding comes before the first write, so an envelope that cannot be encoded leaves both the
  // store and the indexes untouched.
  auto raw = encodeStored(envelope);
  if (!raw) return fail(raw.error());
  keeper.store(ctx).set(KeyEnvelopeKey(envelope.envelope_id()), *raw);
  const Indexes& idx = keeper.indexes();
  if (auto r = idx.envelopesByIntent.set(ctx, {envelope.intent_id(), envelope.envelope_id()}); !r) {
    return r;
  }
  // Envelopes without a share id stay out of the share index; deletion tests the same condition so
  // that the two mirror each other.
  if (!envelope.share_id().empty()) {
    return idx.envelopesByShare.set(ctx, {envelope.share_id(), envelope.envelope_id()});
  }
  return {};
}

// An absent record and one that does not decode both come back as nullopt, so callers cannot tell
// them apart.
std::optional<v1::KeyEnvelope> GetKeyEnvelope(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view envelopeId) {
  auto raw = keeper.store(ctx).get(KeyEnvelopeKey(envelopeId));
  if (!raw) return std::nullopt;
  return decodeEnvelope(*raw);
}

// The index keys are built from the envelope passed in, so it must carry the intent and share ids
// it was stored with; otherwise its old entries remain.
Result<void> DeleteKeyEnvelope(const Keeper& keeper, const chain::Context& ctx,
                               const v1::KeyEnvelope& envelope) {
  keeper.store(ctx).remove(KeyEnvelopeKey(envelope.envelope_id()));
  const Indexes& idx = keeper.indexes();
  if (auto r = idx.envelopesByIntent.remove(ctx, {envelope.intent_id(), envelope.envelope_id()});
      !r) {
    return r;
  }
  if (!envelope.share_id().empty()) {
    return idx.envelopesByShare.remove(ctx, {envelope.share_id(), envelope.envelope_id()});
  }
  return {};
}

Result<void> IterateEnvelopesByIntent(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view intentId, const EnvelopeVisit& fn) {
  return walkIndex(keeper, ctx, keeper.indexes().envelopesByIntent, intentId, fn);
}

Result<void> IterateEnvelopesByShare(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view shareId, const EnvelopeVisit& fn) {
  return walkIndex(keeper, ctx, keeper.indexes().envelopesByShare, shareId, fn);
}

// Scans the records themselves in key order rather than an index, skipping those that do not
// decode. As in the index walks, true from fn stops the scan.
void IterateEnvelopes(const Keeper& keeper, const chain::Context& ctx, const EnvelopeVisit& fn) {
  const uint8_t prefix[] = {kKeyEnvelopePrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    auto envelope = decodeEnvelope(it->value());
    if (envelope && fn(*envelope)) return;
  }
}

void setDelegatedRevocation(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view intentId, std::string_view recipient) {
  const uint8_t marked[] = {0x01};
  // Reducing the recipient to one text per account lets a mark set with the hex form be found when
  // asked for in bech32. The value is a placeholder, since isDelegatedRevoked tests only that the
  // key exists.
  keeper.store(ctx).set(delegatedRevocationKey(intentId, canonicalRecipient(recipient)), marked);
}

bool isDelegatedRevoked(const Keeper& keeper, const chain::Context& ctx, std::string_view intentId,
                        std::string_view recipient) {
  return keeper.store(ctx).has(delegatedRevocationKey(intentId, canonicalRecipient(recipient)));
}

}  // namespace korvel::storage
