/*
 * Makes X25519 keys and shared secrets with OpenSSL. generate() draws random bytes and passes them
 * to fromBytes(), which derives the public half and keeps both as plain arrays. sharedSecret()
 * rebuilds OpenSSL's key objects from such arrays on each call, so no handle outlives a call and
 * keys can be copied freely.
 */
#include "crypto/x25519.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace korvel {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory about to die.
// Each copy of a key wipes its own bytes.
X25519PrivateKey::~X25519PrivateKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Result<X25519PrivateKey> X25519PrivateKey::generate() {
  X25519Key secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    return fail("X25519: no random bytes for a new key");
  }
  auto key = fromBytes(secret);
  // The key holds its own copy by now, so the local one is wiped whether or not fromBytes
  // succeeded.
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

Result<X25519PrivateKey> X25519PrivateKey::fromBytes(BytesView secret) {
  if (secret.size() != kSize) {
    return failf("invalid X25519 private key length {}, want {}", secret.size(), kSize);
  }
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!pkey) return fail("X25519: cannot load the private key");
  X25519PrivateKey key;
  std::copy(secret.begin(), secret.end(), key.secret_.begin());
  // Goes in as the room available and comes back as the bytes written, hence the second check.
  size_t len = key.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 ||
      len != key.public_.size()) {
    return fail("X25519: cannot derive the public key");
  }
  return key;
}

Result<X25519Key> X25519PrivateKey::sharedSecret(BytesView peerPublic) const {
  if (peerPublic.size() != kSize) {
    return failf("invalid X25519 public key length {}, want {}", peerPublic.size(), kSize);
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret_.data(), secret_.size()));
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!own || !peer) return fail("X25519: cannot load the keys");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail("X25519: cannot start the key exchange");
  }
  X25519Key out{};
  size_t len = out.size();
  // OpenSSL itself fails an all-zero result; the check below holds either way.
  bool derived = EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // out starts as zeros, so a derivation that wrote nothing is caught here too.
  bool allZero = std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; });
  if (!derived || allZero) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("X25519: the peer's public key gives no usable shared secret");
  }
  return out;
}

}  // namespace korvel
