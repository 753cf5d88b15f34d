#pragma once
// X25519 Diffie-Hellman (RFC 7748), on OpenSSL.

#include <array>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

using X25519Key = std::array<uint8_t, 32>;

class X25519PrivateKey {
 public:
  static constexpr size_t kSize = 32;

  // A fresh key from the OS random source.
  static Result<X25519PrivateKey> generate();
  // 32 secret bytes (clamped by the function, as RFC 7748 does).
  static Result<X25519PrivateKey> fromBytes(BytesView secret);

  X25519PrivateKey(const X25519PrivateKey& other) = default;
  X25519PrivateKey& operator=(const X25519PrivateKey& other) = default;
  ~X25519PrivateKey();

  const X25519Key& publicKey() const { return public_; }
  // Secret bytes; never for printing.
  const X25519Key& secretBytes() const { return secret_; }

  // The shared secret with a peer's 32-byte public key. Refuses an all-zero result, which a
  // low-order peer key forces, so a peer cannot pin the secret.
  Result<X25519Key> sharedSecret(BytesView peerPublic) const;

 private:
  X25519PrivateKey() = default;
  X25519Key secret_{};
  X25519Key public_{};
};

}  // namespace korvel
