#pragma once
// Signatures over JSON payloads outside the chain's own transactions: Keccak-256 of the payload
// bytes, signed as an EIP-191 personal message, 65 bytes R ‖ S ‖ V with V 0 or 1 and low S.
// Verification recovers the signer and compares its EIP-55 address with the expected one.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::legacysign {

// Which hash a verification accepts. Signing always uses the personal-sign hash; anything but
// kPersonal and kRaw tries the personal-sign hash first, then the raw one.
enum class SigningMode : int {
  kPersonalThenRaw = 0,
  kPersonal = 1,
  kRaw = 2,
};

// The EIP-55 form of a hex address (optional "0x"/"0X", 40 digits); any other text unchanged.
std::string NormalizeAddress(std::string_view address);

// "0x" and the EIP-55 digits of the key's account.
std::string AccountAddress(const Secp256k1PublicKey& key);

// A 33-byte compressed or 65-byte uncompressed key in hex (see decodeHex). Errors: the hex
// decoder's, "invalid public key length", and the key parser's.
Result<std::string> PublicKeyAddress(std::string_view publicKeyHex);

// Hex in either letter case after an optional "0x" and then an optional "0X".
Result<Bytes> decodeHex(std::string_view text);

Hash256 payloadHash(BytesView payload);
// The EIP-191 personal-sign hash of a payload hash.
Hash256 domainHash(const Hash256& payloadHash);
std::vector<Hash256> signatureCandidates(const Hash256& payloadHash, SigningMode mode);

// Errors: "invalid signature length", "invalid recovery id: must be 0 or 1", "signature S value
// exceeds half curve order (EIP-2)", and the recovery's own.
Result<Secp256k1PublicKey> recoverSigner(const Hash256& hash, BytesView signature);

using SignerMatch = std::function<bool(const Secp256k1PublicKey&)>;

// The first key recovered from the mode's candidates that passes match. Otherwise the error of
// the last failed recovery, or "signature does not match expected signer".
Result<Secp256k1PublicKey> recoverMatchingSigner(const SignerMatch& match, BytesView signature,
                                                 const Hash256& payloadHash, SigningMode mode);

struct SignedPayload {
  std::string signature;  // "0x" + 130 lower-case hex digits
  std::string publicKey;  // "0x" + 66 lower-case hex digits of the compressed key
};
SignedPayload signPayload(BytesView payload, const Secp256k1PrivateKey& key);

// Every failure is "signature does not match expected address: recovered=<address recovered
// with the first candidate, or empty> expected=<address as given>".
Result<void> verifyInfraSignatureMode(std::string_view address, BytesView signature,
                                      const Hash256& payloadHash, SigningMode mode);

// Also "missing signature" and "invalid signature encoding" for the signature text.
Result<void> verifyVersionedSignature(std::string_view address, std::string_view signature,
                                      BytesView payload, SigningMode mode);
// verifyVersionedSignature with kPersonalThenRaw.
Result<void> verifyInfraSignature(std::string_view address, std::string_view signature,
                                  BytesView payload);

// The EIP-55 form of a trimmed 42-character hex address; "" for anything else.
std::string checksumAddress(std::string_view address);

}  // namespace korvel::legacysign
