/*
 * Derives the account behind a session's gas, finds who granted the agent's fee allowance, and
 * ends that allowance through the message router. The revocation settles the granter before it
 * builds the message, and drops the agent's index entry only once the handler has succeeded or
 * found nothing to revoke.
 */
#include "x/storage/keeper/sessions/session_gas.h"

#include "chain/address.h"
#include "chain/errors.h"
#include "cosmos/feegrant/v1beta1/tx.pb.h"
#include "crypto/sha256.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Bytes sessionGasAccountFor(std::string_view sessionId) {
  const Bytes seed = toBytes(std::string("korvel/storage/session-gas/") + std::string(sessionId));
  const auto digest = sha256(seed);
  // SHA-256 yields 32 bytes and the account keeps the first 20, so the id alone leads back to it.
  return Bytes(digest.begin(), digest.begin() + 20);
}

std::optional<Bytes> sessionGasGranter(const Keeper& keeper, const v1::UploadSession& session) {
  if (session.gas_account().empty()) {
    return keeper.accounts().GetModuleAddress(kStorageModuleAccount);
  }
  auto account = chain::accAddressFromBech32(session.gas_account());
  if (!account) return std::nullopt;
  return *account;
}

Result<void> revokeSessionGasGrant(const Keeper& keeper, const chain::Context& ctx,
                                   const v1::UploadSession& session) {
  // This comes before the router check, so a session without sponsored gas succeeds even on a
  // keeper that has no router.
  if (session.agent().empty() || !amountOf(session.gas_budget()).value().isPositive()) return {};
  if (keeper.router() == nullptr) {
    return fail(chain::wrap(ErrInvalidRequest,
                            "message router is not configured: cannot revoke the session gas grant"));
  }
  auto granter = sessionGasGranter(keeper, session);
  if (!granter) return fail(chain::wrap(ErrInvalidRequest, "upload session has no gas granter"));
  cosmos::feegrant::v1beta1::MsgRevokeAllowance revoke;
  revoke.set_granter(chain::accAddressToBech32(*granter));
  revoke.set_grantee(session.agent());
  const chain::MsgHandler* handler = keeper.router()->Handler(revoke);
  if (handler == nullptr) {
    return fail(chain::wrap(ErrInvalidRequest, "feegrant revoke handler is not registered"));
  }
  chain::Context current = ctx;
  // A missing allowance counts as revoked, so a repeated call still reaches the index cleanup
  // below.
  if (auto r = (*handler)(current, revoke); !r && !r.error().is(chain::kErrNotFound)) {
    return fail(chain::wrapf(ErrInvalidRequest, "revoke session gas grant: {}", r.error().text()));
  }
  deleteSessionGasAgentIndex(keeper, ctx, session);
  return {};
}

}  // namespace korvel::storage
