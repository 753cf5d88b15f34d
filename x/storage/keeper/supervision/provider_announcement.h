#pragma once
// A miner announcing how it can be reached: its provider record, and the endpoint, peer id and
// peer addresses of its miner record.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// How long an announcement without an expiry stays valid.
inline constexpr int64_t kDefaultAnnouncementSeconds = 600;

Result<v1::MsgAnnounceProviderResponse> AnnounceProvider(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgAnnounceProvider& msg);
// The exported twin the host calls; the same handler.
Result<v1::MsgAnnounceProviderResponse> AnnounceProviderAs(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           const v1::MsgAnnounceProvider& msg);

}  // namespace korvel::storage
