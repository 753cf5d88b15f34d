#pragma once
// The storage Query service's two session reads.

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// An unknown id is 1102 wrapped "upload session <id> not found".
Result<v1::QueryUploadSessionResponse> QueryUploadSession(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryUploadSessionRequest& req);
// The user text as sent; never fails.
Result<v1::QueryUserUploadSessionsResponse> QueryUserUploadSessions(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryUserUploadSessionsRequest& req);

}  // namespace korvel::storage
