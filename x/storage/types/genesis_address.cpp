/*
 * Turns an account address written as 0x hex or as bech32 into bech32 text, so that one account
 * compares equal however it was written.
 */
#include "x/storage/types/genesis_address.h"

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "util/quote.h"
#include "x/storage/types/limits.h"

namespace korvel::storage {

Result<std::string> NormalizeGenesisAddress(std::string_view address) {
  std::string_view text = trimSpace(address);
  // Blank input succeeds with an empty string, so a caller that requires an address has to check
  // for that itself.
  if (text.empty()) return std::string();
  if (text.starts_with("0x") || text.starts_with("0X")) {
    auto hex = parseEthAddress(text);
    if (!hex) return failf("invalid 0x account address {}", quote(text));
    return chain::accAddressToBech32(BytesView(hex->data(), hex->size()));
  }
  auto bytes = chain::accAddressFromBech32(text);
  if (!bytes) {
    return fail(wrapf(std::move(bytes.error()), "invalid account address {}", quote(text)));
  }
  // Decoding accepts other lengths: a 32-byte address gets this far and is refused here.
  if (bytes->size() != EthAddress{}.size()) {
    return failf("account address {} must be 20 bytes, got {}", quote(text), bytes->size());
  }
  return chain::accAddressToBech32(*bytes);
}

}  // namespace korvel::storage
