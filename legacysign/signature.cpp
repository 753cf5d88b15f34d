/*
 * Signs payloads and verifies signatures by recovering the signer's key and comparing account
 * addresses in EIP-55 form. Verification from text decodes the hex, hashes the payload, and lets
 * recoverMatchingSigner try each hash the mode allows until a key matches. The functions share no
 * state and report failures through Result, apart from the address formatters, which return text
 * in every case.
 */
#include "legacysign/signature.h"

#include "crypto/eip191.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "util/hex.h"
#include "x/storage/types/limits.h"

namespace korvel::legacysign {

std::string NormalizeAddress(std::string_view address) {
  auto parsed = parseEthAddress(address);
  // Text that does not parse stays as it is, so a comparison with AccountAddress fails later with
  // the ordinary mismatch error.
  if (!parsed) return std::string(address);
  return toChecksumAddress(*parsed);
}

std::string AccountAddress(const Secp256k1PublicKey& key) {
  return toChecksumAddress(ethAddress(key));
}

Result<std::string> PublicKeyAddress(std::string_view publicKeyHex) {
  auto bytes = decodeHex(publicKeyHex);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() != Secp256k1PublicKey::kCompressedSize &&
      bytes->size() != Secp256k1PublicKey::kUncompressedSize) {
    return fail("invalid public key length");
  }
  auto key = Secp256k1PublicKey::parse(*bytes);
  if (!key) return fail(std::move(key.error()));
  return AccountAddress(*key);
}

Result<Bytes> decodeHex(std::string_view text) {
  // The order matters: "0x0Xab" loses both prefixes and reads as ab, while "0X0xab" loses only
  // "0X" and then fails on the "x".
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("0X")) text.remove_prefix(2);
  // The decoder takes one "0x"/"0X" itself; handing it our own prefix makes it read the rest
  // strictly, so a third prefix fails as the digit it is not.
  return hexDecode("0x" + std::string(text));
}

Hash256 payloadHash(BytesView payload) { return keccak256(payload); }

Hash256 domainHash(const Hash256& payloadHash) { return personalMessageHash(payloadHash); }

// Each branch returns at least one hash, which the front() call in verifyInfraSignatureMode
// depends on. The first one is also the hash used for the address in its error text.
std::vector<Hash256> signatureCandidates(const Hash256& payloadHash, SigningMode mode) {
  switch (mode) {
    case SigningMode::kPersonal:
      return {domainHash(payloadHash)};
    case SigningMode::kRaw:
      return {payloadHash};
    default:
      return {domainHash(payloadHash), payloadHash};
  }
}

Result<Secp256k1PublicKey> recoverSigner(const Hash256& hash, BytesView signature) {
  // The length check must come first, because the next line reads byte 64.
  if (signature.size() != 65) return fail("invalid signature length");
  if (signature[64] > 1) return fail("invalid recovery id: must be 0 or 1");
  // For a signature (r, s), (r, n - s) with V flipped recovers the same key. Accepting only the
  // low half leaves one valid form per signature.
  if (!isLowS(signature)) return fail("signature S value exceeds half curve order (EIP-2)");
  return secp256k1Recover(hash, signature);
}

Result<Secp256k1PublicKey> recoverMatchingSigner(const SignerMatch& match, BytesView signature,
                                                 const Hash256& payloadHash, SigningMode mode) {
  // A key that recovers but does not match leaves this untouched, so one failed recovery is enough
  // to replace the general no-match text.
  std::optional<Error> lastFailure;
  for (const Hash256& candidate : signatureCandidates(payloadHash, mode)) {
    auto key = recoverSigner(candidate, signature);
    if (!key) {
      lastFailure = std::move(key.error());
      continue;
    }
    if (match(*key)) return key;
  }
  if (lastFailure) return fail(std::move(*lastFailure));
  return fail("signature does not match expected signer");
}

SignedPayload signPayload(BytesView payload, const Secp256k1PrivateKey& key) {
  RecoverableSignature signature = key.sign(domainHash(payloadHash(payload)));
  return {"0x" + hexEncode(signature), "0x" + hexEncode(key.publicKey().compressed())};
}

Result<void> verifyInfraSignatureMode(std::string_view address, BytesView signature,
                                      const Hash256& payloadHash, SigningMode mode) {
  const std::string expected = NormalizeAddress(address);
  auto matches = [&expected](const Secp256k1PublicKey& key) {
    return AccountAddress(key) == expected;
  };
  if (recoverMatchingSigner(matches, signature, payloadHash, mode)) return {};
  std::string recovered;
  // Recovers once more, only to name an address in the error; if that fails, recovered stays
  // empty. In kPersonalThenRaw mode this is the address under the personal-sign hash, even when
  // the signature was made over the raw one.
  if (auto key = recoverSigner(signatureCandidates(payloadHash, mode).front(), signature)) {
    recovered = AccountAddress(*key);
  }
  return failf("signature does not match expected address: recovered={} expected={}", recovered,
               address);
}

Result<void> verifyVersionedSignature(std::string_view address, std::string_view signature,
                                      BytesView payload, SigningMode mode) {
  if (signature.empty()) return fail("missing signature");
  auto bytes = decodeHex(signature);
  // The decoder's own error is replaced by this fixed text.
  if (!bytes) return fail("invalid signature encoding");
  return verifyInfraSignatureMode(address, *bytes, payloadHash(payload), mode);
}

Result<void> verifyInfraSignature(std::string_view address, std::string_view signature,
                                  BytesView payload) {
  return verifyVersionedSignature(address, signature, payload, SigningMode::kPersonalThenRaw);
}

std::string checksumAddress(std::string_view address) {
  std::string_view trimmed = storage::trimSpace(address);
  // Requiring 42 characters makes the prefix compulsory here, although parseEthAddress also takes
  // 40 bare digits.
  if (trimmed.size() != 42) return {};
  auto parsed = parseEthAddress(trimmed);
  if (!parsed) return {};
  return toChecksumAddress(*parsed);
}

}  // namespace korvel::legacysign
