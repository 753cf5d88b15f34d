/*
 * Loads Ed25519 keys, signs and verifies with OpenSSL's one-shot digest calls. A private key
 * always grows from its 32-byte seed: generate() draws one at random, fromSeedAndPublic() takes
 * one from a stored pair, and both go through fromSeed(), which derives the public key. sign()
 * uses the EVP_PKEY made there, which copies of the key share, while verify() builds one from the
 * raw bytes on each call.
 */
#include "crypto/ed25519.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace korvel {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes over the caller's reference; the last copy frees it. A null key gives a null pointer,
// which the callers test for.
std::shared_ptr<EVP_PKEY> sharedKey(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

// Checks the length alone, not whether the bytes encode a curve point.
Result<Ed25519PublicKey> Ed25519PublicKey::fromBytes(BytesView raw) {
  if (raw.size() != kSize) {
    return failf("invalid Ed25519 public key length {}, want {}", raw.size(), kSize);
  }
  Ed25519PublicKey key;
  std::copy(raw.begin(), raw.end(), key.raw_.begin());
  return key;
}

bool Ed25519PublicKey::verify(BytesView message, BytesView signature) const {
  if (signature.size() != std::tuple_size_v<Ed25519Signature>) return false;
  auto pkey =
      sharedKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and EVP accepts no
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // The call can return a negative number on errors other than a mismatch, so the result is
  // compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// A plain memset on a dying object could be optimized away; OPENSSL_cleanse is not.
Ed25519PrivateKey::~Ed25519PrivateKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  std::array<uint8_t, kSeedSize> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return fail("Ed25519: no random bytes for a new key");
  }
  auto key = fromSeed(seed);
  // The result is held in key first, so this copy of the seed is wiped whether fromSeed()
  // succeeded or not.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::fromSeed(BytesView seed) {
  if (seed.size() != kSeedSize) {
    return failf("invalid Ed25519 seed length {}, want {}", seed.size(), kSeedSize);
  }
  Ed25519PrivateKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  key.pkey_ =
      sharedKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key.pkey_) return fail("Ed25519: cannot load the private key");
  size_t len = key.public_.raw_.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key.pkey_.get(), key.public_.raw_.data(), &len) != 1 ||
      len != key.public_.raw_.size()) {
    return fail("Ed25519: cannot derive the public key");
  }
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::fromSeedAndPublic(BytesView seedAndPublic) {
  if (seedAndPublic.size() != kSeedAndPublicSize) {
    return failf("invalid Ed25519 private key length {}, want {}", seedAndPublic.size(),
                 kSeedAndPublicSize);
  }
  auto key = fromSeed(seedAndPublic.first(kSeedSize));
  if (!key) return key;
  // A stored public half that the seed does not give would make every signature fail.
  if (!equal(key->public_.raw_, seedAndPublic.subspan(kSeedSize))) {
    return fail("Ed25519 private key: public key does not match the seed");
  }
  return key;
}

// Bytes 0 to 31 are the secret seed and 32 to 63 the public key; wiping the returned array is up
// to the caller.
std::array<uint8_t, Ed25519PrivateKey::kSeedAndPublicSize> Ed25519PrivateKey::seedAndPublic()
    const {
  std::array<uint8_t, kSeedAndPublicSize> out{};
  std::copy(seed_.begin(), seed_.end(), out.begin());
  std::copy(public_.raw_.begin(), public_.raw_.end(), out.begin() + kSeedSize);
  return out;
}

Result<Ed25519Signature> Ed25519PrivateKey::sign(BytesView message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1) {
    return fail("Ed25519: cannot start signing");
  }
  Ed25519Signature sig{};
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return fail("Ed25519: signing failed");
  }
  return sig;
}

}  // namespace korvel
