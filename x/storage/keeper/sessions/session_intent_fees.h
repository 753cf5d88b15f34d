#pragma once
// The hooks through which intents use their session: whether it takes a new intent or still
// settles existing ones, drawing and crediting its prepaid fee, and the end of one open intent
// (the last of which may close the session).

#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr uint32_t kMaxSessionIntents = 10000;

// The owner's active, unexpired session below 10000 intents. Changes nothing.
Result<v1::UploadSession> uploadSessionForCreate(const Keeper& keeper, const chain::Context& ctx,
                                                 std::string_view sessionId,
                                                 std::string_view owner);
// The owner's session while it is active, expired or cancelled. Changes nothing.
Result<v1::UploadSession> uploadSessionForSettle(const Keeper& keeper, const chain::Context& ctx,
                                                 std::string_view sessionId,
                                                 std::string_view owner);
// A positive amount leaves fee_remaining (1105 when it does not cover it, nothing written).
Result<v1::UploadSession> drawUploadSessionFee(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::UploadSession& session,
                                               const math::Int& amount);
// A positive amount back to an existing session; anything else does nothing.
Result<void> creditUploadSessionFee(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view sessionId, const math::Int& amount);
// One open intent fewer; the last one closes an expired or cancelled session, or an active one
// whose planned intents were all created.
Result<void> sessionIntentSettled(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view sessionId);

}  // namespace korvel::storage
