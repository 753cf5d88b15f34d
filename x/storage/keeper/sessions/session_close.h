#pragma once
// Closing an upload session without open intents: the agent's gas allowance ends, the user gets
// back the unspent fee from "storage" and the unspent gas from the gas account (or, for legacy
// gas, from "storage").

#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

struct SessionRefunds {
  math::Int fee;
  math::Int gas;
};

// The user text must equal the stored one byte for byte.
Result<SessionRefunds> CloseUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view sessionId, std::string_view user);

Result<v1::MsgCloseUploadSessionResponse> CloseUploadSession(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgCloseUploadSession& msg);

}  // namespace korvel::storage
