/*
 * Checks the signer's form, then looks up the intent, then compares the owner, so the first
 * failing check decides the error. On success the account bytes and the loaded intent are moved
 * out to the caller, which needs no second lookup.
 */
#include "x/storage/keeper/deals/owned_intent.h"

#include "chain/errors.h"
#include "x/storage/keeper/core/signer.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<OwnedIntent> ownedIntent(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view signer, std::string_view intentId) {
  auto account = parseSigner(signer);
  if (!account) return fail(account.error());
  auto found = keeper.GetIntent(ctx, intentId);
  if (!found) return fail(Error::of(ErrIntentNotFound));
  if (found->user() != signer) {
    return fail(chain::wrap(ErrInvalidRequest, "intent user mismatch"));
  }
  return OwnedIntent{std::move(*account), std::move(*found)};
}

}  // namespace korvel::storage
