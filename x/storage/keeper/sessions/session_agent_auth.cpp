/*
 * Decides, from the stored upload session alone, whether an agent may act for a master and whether
 * its spending is charged to its own allowance. Authorization goes from the session's existence to
 * its owner, its status and finally its agent, and the first failed check sets the error.
 * Addresses are compared as decoded bytes, so different spellings of one account are equal.
 * Neither function writes anything.
 */
#include "x/storage/keeper/sessions/session_agent_auth.h"

#include <string>

#include "chain/address.h"
#include "chain/errors.h"
#include "config/address.h"
#include "x/storage/keeper/core/text_fold.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// A missing session is reported under the intent-not-found code, with the session id in the text.
Error sessionNotFound(std::string_view sessionId) {
  return chain::wrapf(ErrIntentNotFound, "upload session {} not found", sessionId);
}

}  // namespace

Result<void> AuthorizeUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view sessionId, std::string_view master,
                                    std::string_view agent) {
  auto session = GetUploadSession(keeper, ctx, sessionId);
  if (!session) return fail(sessionNotFound(sessionId));
  auto masterBytes = chain::accAddressFromBech32(master);
  if (!masterBytes) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid master address: {}", masterBytes.error().text()));
  }
  // The stored user is decoded too and can fail by itself; the separate text tells a bad record
  // from a bad argument.
  auto userBytes = chain::accAddressFromBech32(session->user());
  if (!userBytes) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid session user: {}", userBytes.error().text()));
  }
  if (*userBytes != *masterBytes) {
    return fail(chain::wrap(ErrInvalidRequest, "upload session belongs to another user"));
  }
  // An expired session still authorizes its agent; other statuses, such as "closed" and
  // "cancelled", are refused.
  if (session->status() != "active" && session->status() != "expired") {
    return fail(chain::wrapf(ErrInvalidIntentState, "upload session is {}", session->status()));
  }
  // An empty agent means no key was delegated. Testing it here gives that case its own error
  // instead of a decoding failure further down.
  if (session->agent().empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "upload session is owner-only"));
  }
  // Only the hex form is converted; a bech32 text is parsed as sent.
  std::string agentText(agent);
  // Lower-casing a copy lets "0X" count as hex too, while the conversion and its error text still
  // get the spelling that was sent.
  if (lowerText(agentText).starts_with("0x")) {
    auto converted = config::LegacyAddressToBech32(agentText);
    if (!converted) {
      return fail(
          chain::wrapf(ErrInvalidRequest, "invalid agent address: {}", converted.error().text()));
    }
    agentText = *converted;
  }
  auto agentBytes = chain::accAddressFromBech32(agentText);
  if (!agentBytes) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid agent address: {}", agentBytes.error().text()));
  }
  auto sessionAgent = chain::accAddressFromBech32(session->agent());
  if (!sessionAgent) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid session agent: {}", sessionAgent.error().text()));
  }
  if (*sessionAgent != *agentBytes) {
    return fail(chain::wrap(ErrInvalidRequest, "upload session names another agent key"));
  }
  return {};
}

Result<bool> UploadSessionChargesAllowance(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view sessionId) {
  auto session = GetUploadSession(keeper, ctx, sessionId);
  // The session is looked up before the marker, so an unknown id is an error even when no marker
  // is set.
  if (!session) return fail(sessionNotFound(sessionId));
  const int64_t from = UploadSessionAllowanceFrom(keeper, ctx);
  if (from <= 0) return true;
  // With a marker of 1000, a session created at 999 is not charged and one created at 1000 is.
  return session->created_at_unix() >= from;
}

}  // namespace korvel::storage
