/*
 * Answers the two session queries from the session store. The single read turns a lookup that
 * yields nothing into an error, while the per-user read wraps whatever list it gets, so a user
 * without sessions receives an empty response.
 */
#include "x/storage/keeper/sessions/session_queries.h"

#include "chain/errors.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<v1::QueryUploadSessionResponse> QueryUploadSession(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryUploadSessionRequest& req) {
  auto session = GetUploadSession(keeper, ctx, req.session_id());
  // An empty id and a record that does not decode also land here.
  if (!session) {
    return fail(chain::wrapf(ErrIntentNotFound, "upload session {} not found", req.session_id()));
  }
  v1::QueryUploadSessionResponse out;
  *out.mutable_session() = std::move(*session);
  return out;
}

Result<v1::QueryUserUploadSessionsResponse> QueryUserUploadSessions(
    const Keeper& keeper, const chain::Context& ctx,
    const v1::QueryUserUploadSessionsRequest& req) {
  v1::QueryUserUploadSessionsResponse out;
  for (auto& session : ListUploadSessions(keeper, ctx, req.user())) {
    *out.add_sessions() = std::move(session);
  }
  return out;
}

}  // namespace korvel::storage
