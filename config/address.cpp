/*
 * Translates account addresses between hex and bech32 by way of their raw bytes: one form is
 * parsed, then the other is written from the result. Parse failures travel back as errors, while
 * the comparison turns a failure on either side into false.
 */
#include "config/address.h"

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "util/quote.h"

namespace korvel::config {

namespace {

// Replaces the parser's own error with one message that quotes the input, so stray white space in
// it can be seen.
Result<EthAddress> parseHex(std::string_view text) {
  auto parsed = parseEthAddress(text);
  if (!parsed) return failf("invalid hex address {}", quote(text));
  return *parsed;
}

}  // namespace

Result<std::string> LegacyAddressToBech32(std::string_view hexAddress) {
  auto address = parseHex(hexAddress);
  if (!address) return fail(std::move(address.error()));
  return chain::accAddressToBech32(BytesView(address->data(), address->size()));
}

Result<std::string> Bech32ToLegacyAddress(std::string_view bech32Address) {
  auto bytes = chain::accAddressFromBech32(bech32Address);
  if (!bytes) return fail(std::move(bytes.error()));
  // Must precede the copy: the destination is a fixed array, so 32 bytes would run past its end
  // and 19 would leave the last byte unset.
  if (bytes->size() != EthAddress{}.size()) {
    return failf("unexpected address length {}", bytes->size());
  }
  EthAddress address;
  std::copy(bytes->begin(), bytes->end(), address.begin());
  return toChecksumAddress(address);
}

bool MatchesLegacyAddress(std::string_view bech32Address, std::string_view hexAddress) {
  auto bytes = chain::accAddressFromBech32(bech32Address);
  auto address = parseHex(hexAddress);
  if (!bytes || !address) return false;
  return equal(*bytes, BytesView(address->data(), address->size()));
}

}  // namespace korvel::config
