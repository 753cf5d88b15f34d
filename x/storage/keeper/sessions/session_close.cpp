/*
 * Ends a session in two phases: checks that change nothing, then the changes, which run from
 * revoking the gas grant through the fee and gas payments to the record, the indexes and the
 * event. Both refund amounts are fixed before the first change, and the same values go into the
 * transfers, the record, the event and the result. A failed step returns at once and undoes
 * nothing itself, so a caller that carries on after an error has to drop the state of the failed
 * call, as the expiry sweep does with a branch.
 */
#include "x/storage/keeper/sessions/session_close.h"

#include <string>

#include "chain/address.h"
#include "chain/errors.h"
#include "x/storage/keeper/sessions/session_gas.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

Error gasRefundFailed(const Error& e) {
  return chain::wrapf(ErrInsufficientFunds, "refund upload session gas: {}", e.text());
}

// Pays from the session's own gas account when it has one, otherwise from the "storage" module.
// Zero gas returns before gas_account is looked at, so a session without gas to refund closes
// whatever that field holds.
Result<void> refundGas(const Keeper& keeper, const chain::Context& ctx,
                       const v1::UploadSession& session, BytesView user, const math::Int& gas) {
  if (!gas.isPositive()) return {};
  if (session.gas_account().empty()) {
    auto r = keeper.Bank().SendCoinsFromModuleToAccount(ctx, kStorageModuleAccount, user,
                                                         keeper.escrowCoinsInt(gas));
    return r ? Result<void>{} : fail(gasRefundFailed(r.error()));
  }
  auto account = chain::accAddressFromBech32(session.gas_account());
  if (!account) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid gas account: {}", account.error().text()));
  }
  auto r = keeper.Bank().SendCoins(ctx, *account, user, keeper.escrowCoinsInt(gas));
  return r ? Result<void>{} : fail(gasRefundFailed(r.error()));
}

}  // namespace

Result<SessionRefunds> CloseUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view sessionId, std::string_view user) {
  auto found = GetUploadSession(keeper, ctx, sessionId);
  if (!found) {
    return fail(chain::wrapf(ErrIntentNotFound, "upload session {} not found", sessionId));
  }
  v1::UploadSession session = std::move(*found);
  if (session.user() != user) {
    return fail(chain::wrap(ErrInvalidRequest, "upload session belongs to another user"));
  }
  // Keeps a session from being refunded twice. Every other status passes, which is what lets the
  // sweep close expired and cancelled sessions through this same function.
  if (session.status() == kSessionClosed) {
    return fail(chain::wrap(ErrInvalidIntentState, "upload session is already closed"));
  }
  if (session.open_intents() > 0) {
    return fail(chain::wrapf(ErrInvalidIntentState, "upload session still has {} open intents",
                             session.open_intents()));
  }
  // Read before fee_remaining is reset below. With "60" remaining, the user is paid 60 and the
  // record ends with fee_remaining "0" and refunded_fee "60".
  const math::Int fee = amountOf(session.fee_remaining()).value();
  const math::Int gas = sessionGasRemaining(keeper, ctx, session);
  auto userBytes = chain::accAddressFromBech32(session.user());
  if (!userBytes) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid user: {}", userBytes.error().text()));
  }
  if (auto r = revokeSessionGasGrant(keeper, ctx, session); !r) return fail(r.error());
  if (fee.isPositive()) {
    if (auto r = keeper.Bank().SendCoinsFromModuleToAccount(ctx, kStorageModuleAccount,
                                                             *userBytes, keeper.escrowCoinsInt(fee));
        !r) {
      return fail(
          chain::wrapf(ErrInsufficientFunds, "refund upload session fee: {}", r.error().text()));
    }
  }
  if (auto r = refundGas(keeper, ctx, session, *userBytes, gas); !r) return fail(r.error());
  session.set_status(std::string(kSessionClosed));
  session.set_fee_remaining("0");
  session.set_refunded_fee(fee.toString());
  session.set_refunded_gas(gas.toString());
  session.set_closed_at_unix(ctx.blockTimeUnix());
  if (auto r = SetUploadSession(keeper, ctx, session); !r) return fail(r.error());
  // Has to follow the write above, because writing a session can put its expiry entry back into
  // the index.
  deleteUploadSessionIndexes(keeper, ctx, session);
  ctx.events().emit("korvel.storage.upload_session_closed",
                    {{"session_id", session.session_id()},
                     {"user", session.user()},
                     {"refunded_fee", fee.toString()},
                     {"refunded_gas", gas.toString()}});
  return SessionRefunds{fee, gas};
}

Result<v1::MsgCloseUploadSessionResponse> CloseUploadSession(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgCloseUploadSession& msg) {
  auto refunds = CloseUploadSession(keeper, ctx, msg.session_id(), msg.user());
  if (!refunds) return fail(refunds.error());
  v1::MsgCloseUploadSessionResponse out;
  out.set_session_id(msg.session_id());
  out.set_refunded_fee(refunds->fee.toString());
  out.set_refunded_gas(refunds->gas.toString());
  return out;
}

}  // namespace korvel::storage
