#pragma once
// Putting key envelopes: the message (bound to its signed request and optional upload
// session), the verified entry point that the message ends in, and the host's delegated
// address-envelope path, which has verified its request itself.

#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/legacy_requests.h"

namespace korvel::storage {

Result<v1::MsgPutKeyEnvelopeResponse> PutKeyEnvelope(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgPutKeyEnvelope& msg);
// recipient (R) and mode (M) as the request's form gives them; creator is the sender.
Result<v1::MsgPutKeyEnvelopeResponse> PutKeyEnvelopeVerified(
    const Keeper& keeper, const chain::Context& ctx, std::string_view recipient,
    std::string_view mode, std::string_view creator, const CreateKeyEnvelopeRequest& request);
// Host entry point only: no message reaches it.
Result<v1::MsgPutKeyEnvelopeResponse> PutDelegatedKeyEnvelopeVerified(
    const Keeper& keeper, const chain::Context& ctx, std::string_view recipient,
    std::string_view creator, const CreateKeyEnvelopeRequest& request);

// The text the envelope and share ids are hashed from.
std::string envelopeBase(std::string_view chainId, std::string_view recipient,
                         std::string_view recipientType, std::string_view creator,
                         const CreateKeyEnvelopeRequest& request);
// Forms the ids, refuses a used one, writes the envelope and emits its two events.
Result<v1::MsgPutKeyEnvelopeResponse> storeKeyEnvelope(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       std::string_view recipient,
                                                       std::string_view mode,
                                                       std::string_view creator,
                                                       const CreateKeyEnvelopeRequest& request);

}  // namespace korvel::storage
