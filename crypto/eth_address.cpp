#include "crypto/eth_address.h"

#include <algorithm>
#include <cctype>

#include "crypto/keccak.h"
#include "util/hex.h"

namespace korvel {

EthAddress ethAddress(const Secp256k1PublicKey& key) {
  auto point = key.uncompressed();
  Hash256 h = keccak256(BytesView(point).subspan(1));
  EthAddress out{};
  std::copy(h.end() - 20, h.end(), out.begin());
  return out;
}

std::string toChecksumAddress(const EthAddress& address) {
  std::string digits = hexEncode(address);
  Hash256 h = keccak256(asBytes(digits));
  // A letter is upper case when the matching nibble of the hash of the lower-case text is ≥ 8.
  for (size_t i = 0; i < digits.size(); ++i) {
    uint8_t nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0x0f);
    if (digits[i] >= 'a' && nibble >= 8) digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
  }
  return "0x" + digits;
}

Result<EthAddress> parseEthAddress(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  if (digits.size() != 40) {
    return failf("invalid address: {} hex digits, want 40", digits.size());
  }
  // Checked here, because the decoder would take a second "0x" as a prefix.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(digits[i]))) {
      return failf("invalid address: invalid hex byte {:#04x} at offset {}",
                   static_cast<uint8_t>(digits[i]), i);
    }
  }
  auto bytes = hexDecode(digits);
  if (!bytes) return fail(wrap(bytes.error(), "invalid address"));
  EthAddress out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace korvel
