/*
 * Tries hex first, then decodes bech32 and encodes it again so that upper-case input gives the
 * same text, and lower-cases whatever neither parser accepts.
 */
#include "x/storage/keeper/envelopes/canonical_recipient.h"

#include "chain/address.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/core/text_fold.h"

namespace korvel::storage {

std::string canonicalRecipient(std::string_view recipient) {
  if (auto hex = hexAccountToBech32(recipient)) return *hex;
  if (auto bytes = chain::accAddressFromBech32(recipient)) {
    return chain::accAddressToBech32(*bytes);
  }
  return lowerText(recipient);
}

}  // namespace korvel::storage
