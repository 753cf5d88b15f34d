#pragma once
// Key envelopes in the storage store: the records under 0x0b, their by-intent and by-share
// index pairs, and the delegated revocation marks under 0x67 that outlive any envelope.

#include <functional>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

using EnvelopeVisit = std::function<bool(const v1::KeyEnvelope&)>;  // true stops

// First writes and rewrites alike; intent_id and share_id never change, so the pairs stay put.
Result<void> SetKeyEnvelope(const Keeper& keeper, const chain::Context& ctx,
                            const v1::KeyEnvelope& envelope);
// Absent or undecodable: nothing.
std::optional<v1::KeyEnvelope> GetKeyEnvelope(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view envelopeId);
// Takes the stored record so that both of its index pairs can be found.
Result<void> DeleteKeyEnvelope(const Keeper& keeper, const chain::Context& ctx,
                               const v1::KeyEnvelope& envelope);
// Ascending envelope id; pairs whose envelope is gone are passed over.
Result<void> IterateEnvelopesByIntent(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view intentId, const EnvelopeVisit& fn);
Result<void> IterateEnvelopesByShare(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view shareId, const EnvelopeVisit& fn);
// Every envelope in key order, undecodable values passed over.
void IterateEnvelopes(const Keeper& keeper, const chain::Context& ctx, const EnvelopeVisit& fn);

// The recipient is stored in its canonical form, so either address form finds the mark.
void setDelegatedRevocation(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view intentId, std::string_view recipient);
bool isDelegatedRevoked(const Keeper& keeper, const chain::Context& ctx, std::string_view intentId,
                        std::string_view recipient);

}  // namespace korvel::storage
