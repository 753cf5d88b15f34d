#pragma once
// The KeyEnvelopes query: one intent's, one share's or every envelope, filtered and paged, with
// at most 5000 envelopes met per call.

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr uint32_t kKeyEnvelopeScanCap = 5000;

Result<v1::QueryKeyEnvelopesResponse> QueryKeyEnvelopes(const Keeper& keeper,
                                                        const chain::Context& ctx,
                                                        const v1::QueryKeyEnvelopesRequest& req);

}  // namespace korvel::storage
