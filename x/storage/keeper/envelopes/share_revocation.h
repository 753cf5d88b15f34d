#pragma once
// Withdrawing key envelopes: a share revoked as a whole by the intent's current owner (through
// the message or the host), and the previous owner's own envelopes when an intent changes
// hands.

#include <cstdint>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgRevokeShareResponse> RevokeShare(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::MsgRevokeShare& msg);
// Host entry point: the message's signer must own the share's intent; legacy_request is unread.
Result<v1::MsgRevokeShareResponse> RevokeShareAs(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgRevokeShare& msg);
// Revokes every listed envelope (already revoked ones again), bars their address recipients
// from delegated puts, and emits the two events.
Result<v1::MsgRevokeShareResponse> revokeShareEnvelopes(
    const Keeper& keeper, const chain::Context& ctx, std::string_view shareId,
    std::string_view owner, const std::vector<v1::KeyEnvelope>& envelopes);
// The live owner, agent and self-addressed envelopes of the previous owner; how many. No mark
// and no event.
Result<uint64_t> revokeOwnerEnvelopes(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view intentId, std::string_view previousOwner);

}  // namespace korvel::storage
