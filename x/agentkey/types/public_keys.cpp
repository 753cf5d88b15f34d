/*
 * Turns the hex text of a secp256k1 public key into bytes, checks that they form a valid key, and
 * derives the account address in bech32 or hex. The public functions share one decoder, so
 * malformed hex fails alike in each of them. They then test the length before parsing the point,
 * and each words those later failures for itself.
 */
#include "x/agentkey/types/public_keys.h"

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/secp256k1.h"
#include "util/hex.h"

namespace korvel::agentkey {
namespace {

// Only the lower-case prefix is stripped; every remaining character must be a hex digit (so
// "0X..." is not hex).
Result<Bytes> decodeKeyHex(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  for (char c : text) {
    if (hexNibble(c) < 0) return fail("public key is not hex");
  }
  // An odd digit count passes the loop and is refused here: "abc" is all hex digits but not whole
  // bytes.
  auto bytes = hexDecode(text);
  if (!bytes) return fail("public key is not hex");
  return bytes;
}

bool keyLength(size_t n) {
  return n == Secp256k1PublicKey::kCompressedSize || n == Secp256k1PublicKey::kUncompressedSize;
}

}  // namespace

// The decoded length picks the wording of a parse failure: 66 digits give 33 bytes and the
// compressed message, 130 digits give 65 bytes and the uncompressed one.
Result<void> ValidatePublicKey(std::string_view publicKey) {
  auto bytes = decodeKeyHex(publicKey);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() == Secp256k1PublicKey::kCompressedSize) {
    if (!Secp256k1PublicKey::parse(*bytes)) return fail("invalid compressed public key");
    return {};
  }
  if (bytes->size() == Secp256k1PublicKey::kUncompressedSize) {
    if (!Secp256k1PublicKey::parse(*bytes)) return fail("invalid uncompressed public key");
    return {};
  }
  return fail("public key must be 33-byte compressed or 65-byte uncompressed hex");
}

Result<std::string> AddressFromPublicKey(std::string_view publicKey) {
  auto bytes = decodeKeyHex(publicKey);
  if (!bytes) return fail(bytes.error());
  if (!keyLength(bytes->size())) {
    return fail("public key must be 33-byte compressed or 65-byte uncompressed hex");
  }
  auto key = Secp256k1PublicKey::parse(*bytes);
  if (!key) return fail("invalid public key");
  // The address comes from the parsed key, not from the input bytes, so both forms of one key give
  // the same address.
  EthAddress address = ethAddress(*key);
  return chain::accAddressToBech32(BytesView(address.data(), address.size()));
}

Result<std::string> AgentKeyAddress(std::string_view publicKey) {
  auto bytes = decodeKeyHex(publicKey);
  if (!bytes) return fail(bytes.error());
  if (!keyLength(bytes->size())) return fail("invalid public key length");
  auto key = Secp256k1PublicKey::parse(*bytes);
  // The parser's own error goes out here, where AddressFromPublicKey puts a fixed text.
  if (!key) return fail(key.error());
  EthAddress address = ethAddress(*key);
  return "0x" + hexEncode(BytesView(address.data(), address.size()));
}

}  // namespace korvel::agentkey
