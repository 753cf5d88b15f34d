#pragma once
// Ed25519 keys and signatures (RFC 8032), on OpenSSL.

#include <array>
#include <cstdint>
#include <memory>

#include "util/bytes.h"
#include "util/error.h"

struct evp_pkey_st;

namespace korvel {

using Ed25519Signature = std::array<uint8_t, 64>;

class Ed25519PublicKey {
 public:
  static constexpr size_t kSize = 32;

  // Takes the 32 raw public key bytes.
  static Result<Ed25519PublicKey> fromBytes(BytesView raw);

  const std::array<uint8_t, kSize>& bytes() const { return raw_; }
  // False for a signature of the wrong length as for a wrong signature.
  bool verify(BytesView message, BytesView signature) const;

  bool operator==(const Ed25519PublicKey& o) const { return raw_ == o.raw_; }

 private:
  Ed25519PublicKey() = default;
  friend class Ed25519PrivateKey;
  std::array<uint8_t, kSize> raw_{};
};

class Ed25519PrivateKey {
 public:
  static constexpr size_t kSeedSize = 32;
  // The seed followed by the public key, the form libp2p stores.
  static constexpr size_t kSeedAndPublicSize = 64;

  // A fresh key from the OS random source.
  static Result<Ed25519PrivateKey> generate();
  static Result<Ed25519PrivateKey> fromSeed(BytesView seed);
  // seed ‖ public; refuses a public half that the seed does not give.
  static Result<Ed25519PrivateKey> fromSeedAndPublic(BytesView seedAndPublic);

  Ed25519PrivateKey(const Ed25519PrivateKey& other) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey& other) = default;
  Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept = default;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&& other) noexcept = default;
  ~Ed25519PrivateKey();

  const Ed25519PublicKey& publicKey() const { return public_; }
  // Secret bytes; for storing the key, never for printing.
  const std::array<uint8_t, kSeedSize>& seed() const { return seed_; }
  std::array<uint8_t, kSeedAndPublicSize> seedAndPublic() const;

  Result<Ed25519Signature> sign(BytesView message) const;

 private:
  Ed25519PrivateKey() = default;
  std::array<uint8_t, kSeedSize> seed_{};
  Ed25519PublicKey public_;
  std::shared_ptr<evp_pkey_st> pkey_;
};

}  // namespace korvel
