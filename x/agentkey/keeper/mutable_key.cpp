/*
 * Loads an agent key for a change and hands it back with the master's account bytes, after
 * checking existence, ownership and status in that order.
 */
#include "x/agentkey/keeper/mutable_key.h"

#include "chain/address.h"
#include "chain/errors.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/records.h"
#include "x/agentkey/types/signer_binding.h"

namespace korvel::agentkey {

Result<MutableKey> mutableKey(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view master, std::string_view agentAddress) {
  auto key = keeper.GetKey(ctx, agentAddress);
  if (!key) return fail(ErrAgentKeyNotFound);
  // Ownership comes before status, so another master gets ErrInvalidSigner even when the key is
  // revoked.
  if (!SameAccount(key->master(), master)) return fail(ErrInvalidSigner);
  if (key->status() == kStatusRevoked) return fail(chain::wrap(ErrAgentKeyInactive, "revoked"));
  auto bytes = chain::accAddressFromBech32(master);
  if (!bytes) return fail(chain::wrap(ErrInvalidRequest, "invalid master address"));
  return MutableKey{std::move(*bytes), std::move(*key)};
}

}  // namespace korvel::agentkey
