#pragma once
// secp256k1 keys and ECDSA signatures over 32-byte digests.
//
// Signing is deterministic (RFC 6979) and always gives low S. Verification refuses high S: the
// library's verify requires the normalised form, so the malleated twin of a valid signature
// does not verify. Recovery accepts either S, as Ethereum's ecrecover does; callers that
// require low S test it with isLowS first.

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/hash.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

class Secp256k1PublicKey {
 public:
  static constexpr size_t kCompressedSize = 33;
  static constexpr size_t kUncompressedSize = 65;

  // Accepts the 33-byte compressed (0x02/0x03 ‖ X) or the 65-byte uncompressed (0x04 ‖ X ‖ Y)
  // encoding of a point on the curve. Parsing a compressed key and taking uncompressed() is
  // decompression.
  static Result<Secp256k1PublicKey> parse(BytesView encoded);

  std::array<uint8_t, kCompressedSize> compressed() const;
  std::array<uint8_t, kUncompressedSize> uncompressed() const;

  bool operator==(const Secp256k1PublicKey& o) const { return compressed() == o.compressed(); }

 private:
  friend struct Secp256k1Internal;
  Secp256k1PublicKey() = default;
  std::array<uint8_t, 64> raw_{};  // the library's opaque point form
};

// 65 bytes R ‖ S ‖ V with V the recovery id 0 or 1.
using RecoverableSignature = std::array<uint8_t, 65>;

class Secp256k1PrivateKey {
 public:
  static constexpr size_t kSize = 32;

  // Refuses a wrong length, zero and values ≥ the group order.
  static Result<Secp256k1PrivateKey> fromBytes(BytesView secret);
  // 64 hex digits, with or without "0x".
  static Result<Secp256k1PrivateKey> fromHex(std::string_view hex);
  // A fresh key from the system random generator (OpenSSL, seeded by the OS).
  static Result<Secp256k1PrivateKey> generate();

  Secp256k1PrivateKey(const Secp256k1PrivateKey& other) = default;
  Secp256k1PrivateKey& operator=(const Secp256k1PrivateKey& other) = default;
  ~Secp256k1PrivateKey();

  Secp256k1PublicKey publicKey() const;
  // R ‖ S ‖ V, low S, V 0 or 1.
  RecoverableSignature sign(const Hash256& digest) const;
  // DER-encoded signature (low S), the form libp2p uses for secp256k1 identities.
  Bytes signDer(const Hash256& digest) const;

  // The 32 secret bytes, for handing the key to storage; there is deliberately no way to print
  // a key.
  const std::array<uint8_t, kSize>& secretBytes() const { return secret_; }

 private:
  Secp256k1PrivateKey() = default;
  std::array<uint8_t, kSize> secret_{};
};

// Maps an Ethereum-style V of 27/28 to 0/1; 0 and 1 pass through; any other V, or a length
// other than 65, is refused.
Result<RecoverableSignature> normaliseRecoveryId(BytesView signature65);

// Whether the S half of a 64- or 65-byte R ‖ S[‖ V] signature is at most half the group order.
// False for other lengths.
bool isLowS(BytesView signature);

// The signer's key from a 65-byte R ‖ S ‖ V signature; V must be 0 or 1 (see
// normaliseRecoveryId for 27/28).
Result<Secp256k1PublicKey> secp256k1Recover(const Hash256& digest, BytesView signature65);

// A 64-byte R ‖ S signature (no recovery byte). High S does not verify.
bool secp256k1Verify(const Secp256k1PublicKey& key, const Hash256& digest, BytesView signature64);

// A DER-encoded signature as libp2p peers send it. High S is normalised first: peers' signers
// differ on it, and these signatures authenticate a handshake rather than a spend.
bool secp256k1VerifyDer(const Secp256k1PublicKey& key, const Hash256& digest, BytesView der);

}  // namespace korvel
