/*
 * Decodes a bech32 signer and carries the decoder's own message inside the invalid-request error
 * when that fails.
 */
#include "x/storage/keeper/core/signer.h"

#include "chain/address.h"
#include "chain/errors.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<Bytes> parseSigner(std::string_view signer) {
  auto bytes = chain::accAddressFromBech32(signer);
  if (!bytes) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid signer: {}", bytes.error().text()));
  }
  // Moving avoids copying the bytes.
  return std::move(*bytes);
}

}  // namespace korvel::storage
