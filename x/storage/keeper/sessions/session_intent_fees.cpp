/*
 * Guards and keeps the books for intents that run inside an upload session. The two lookups return
 * a copy of the session if the owner and its state allow the step, and write nothing. Drawing and
 * crediting move the prepaid fee in the record only, without touching the bank. Settling counts
 * open intents down, and the last one can trigger the close, which pays out the rest.
 */
#include "x/storage/keeper/sessions/session_intent_fees.h"

#include <string>

#include "chain/errors.h"
#include "x/storage/keeper/sessions/session_close.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

Result<v1::UploadSession> ownersSession(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view sessionId, std::string_view owner) {
  auto session = GetUploadSession(keeper, ctx, sessionId);
  if (!session) {
    return fail(chain::wrapf(ErrIntentNotFound, "upload session {} not found", sessionId));
  }
  // The owner is compared as exact text, so an upper-case spelling of the same address is turned
  // away.
  if (session->user() != owner) {
    return fail(chain::wrap(ErrInvalidRequest, "upload session belongs to another user"));
  }
  return std::move(*session);
}

Error notUsable(const v1::UploadSession& s) {
  return chain::wrapf(ErrInvalidIntentState, "upload session is {}", s.status());
}

}  // namespace

Result<v1::UploadSession> uploadSessionForCreate(const Keeper& keeper, const chain::Context& ctx,
                                                 std::string_view sessionId,
                                                 std::string_view owner) {
  auto session = ownersSession(keeper, ctx, sessionId, owner);
  if (!session) return session;
  if (session->status() != kSessionActive) return fail(notUsable(*session));
  // A session can still be marked active after its time has run out, so the clock is checked as
  // well. The expiry second itself is accepted: with an expiry of 1010, time 1010 passes and 1011
  // fails.
  if (session->expires_unix() < ctx.blockTimeUnix()) {
    return fail(chain::wrap(ErrInvalidIntentState, "upload session has expired"));
  }
  // The count is taken before the new intent is added: 9999 lets one more in, 10000 does not.
  if (session->intent_count() >= kMaxSessionIntents) {
    return fail(chain::wrapf(ErrInvalidIntentState, "upload session already has {} intents",
                             session->intent_count()));
  }
  return session;
}

Result<v1::UploadSession> uploadSessionForSettle(const Keeper& keeper, const chain::Context& ctx,
                                                 std::string_view sessionId,
                                                 std::string_view owner) {
  auto session = ownersSession(keeper, ctx, sessionId, owner);
  if (!session) return session;
  const std::string& status = session->status();
  if (status != kSessionActive && status != kSessionExpired && status != kSessionCancelled) {
    return fail(notUsable(*session));
  }
  return session;
}

Result<v1::UploadSession> drawUploadSessionFee(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::UploadSession& session,
                                               const math::Int& amount) {
  if (!amount.isPositive()) return session;
  // The balance comes from the session passed in, not from the store, and the whole copy is
  // written back below. A caller must therefore pass the current record, or newer changes are
  // lost, and continue with the returned one.
  const math::Int remaining = amountOf(session.fee_remaining()).value();
  if (remaining < amount) {
    return fail(chain::wrapf(ErrInsufficientFunds, "upload session needs {} but only {} remains",
                             amount.toString(), remaining.toString()));
  }
  v1::UploadSession next = session;
  next.set_fee_remaining((remaining - amount).toString());
  if (auto r = SetUploadSession(keeper, ctx, next); !r) return fail(r.error());
  return next;
}

Result<void> creditUploadSessionFee(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view sessionId, const math::Int& amount) {
  if (sessionId.empty() || !amount.isPositive()) return {};
  auto session = GetUploadSession(keeper, ctx, sessionId);
  if (!session) return {};
  session->set_fee_remaining((amountOf(session->fee_remaining()).value() + amount).toString());
  return SetUploadSession(keeper, ctx, *session);
}

Result<void> sessionIntentSettled(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view sessionId) {
  if (sessionId.empty()) return {};
  auto session = GetUploadSession(keeper, ctx, sessionId);
  // Without the zero check the unsigned counter would wrap around on the subtraction.
  if (!session || session->open_intents() == 0) return {};
  session->set_open_intents(session->open_intents() - 1);
  // The lower count has to be stored before the close, which loads the session by id and refuses
  // one with open intents.
  if (auto r = SetUploadSession(keeper, ctx, *session); !r) return r;
  if (session->open_intents() > 0) return {};
  // A plan of 0 never counts as done. With 3 planned and 3 created, the third settle closes the
  // session; with 1 planned and none created it stays open.
  const bool plannedDone =
      session->planned_intents() > 0 && session->intent_count() >= session->planned_intents();
  if (session->status() == kSessionExpired || session->status() == kSessionCancelled ||
      plannedDone) {
    if (auto r = CloseUploadSession(keeper, ctx, session->session_id(), session->user()); !r) {
      return fail(r.error());
    }
  }
  return {};
}

}  // namespace korvel::storage
