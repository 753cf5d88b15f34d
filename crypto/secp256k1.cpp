/*
 * Wraps libsecp256k1 for parsing keys, signing, verifying and recovering signers, with OpenSSL
 * supplying randomness and wiping secrets. All library calls share one context, created on first
 * use. Private keys are checked when they are built, so later failures in signing or deriving the
 * public key abort, while bad outside input gives an error result or false. Public keys hold the
 * library's own point form, and Secp256k1Internal converts between that and the class.
 */
#include "crypto/secp256k1.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "util/hex.h"

namespace korvel {

namespace {

// Half the group order, big-endian: the largest S a low-S signature may carry.
constexpr std::array<uint8_t, 32> kHalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

// One context for the process. After creation and randomisation it is only read, which the
// library allows from any number of threads.
const secp256k1_context* context() {
  // The initialiser runs once even if several threads arrive together, so randomising finishes
  // before another caller can see the context.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) {
      std::fprintf(stderr, "fatal: secp256k1: cannot create context\n");
      std::abort();
    }
    // Blinding against side channels in signing; without randomness the context still works.
    std::array<uint8_t, 32> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1) {
      if (secp256k1_context_randomize(c, seed.data()) != 1) {
        std::fprintf(stderr, "warning: secp256k1: context not randomised\n");
      }
    }
    // The seed decides the blinding, so it is wiped with a call the optimiser will not drop, as it
    // might a plain memset.
    OPENSSL_cleanse(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

}  // namespace

// Keeps the library's types out of the public header. As a friend of Secp256k1PublicKey it can
// call the private constructor and reach raw_, which otherwise stay closed, so points enter a key
// only through make.
struct Secp256k1Internal {
  static Secp256k1PublicKey make(const secp256k1_pubkey& pk) {
    Secp256k1PublicKey key;
    static_assert(sizeof(pk.data) == sizeof(key.raw_));
    std::memcpy(key.raw_.data(), pk.data, sizeof(pk.data));
    return key;
  }
  static secp256k1_pubkey raw(const Secp256k1PublicKey& key) {
    secp256k1_pubkey pk;
    // These 64 bytes are the library's internal layout, not X ‖ Y, and may only go back to the
    // library; use compressed() or uncompressed() for anything stored or sent.
    std::memcpy(pk.data, key.raw_.data(), sizeof(pk.data));
    return pk;
  }
};

Result<Secp256k1PublicKey> Secp256k1PublicKey::parse(BytesView encoded) {
  if (encoded.size() == kCompressedSize) {
    if (encoded[0] != 0x02 && encoded[0] != 0x03) {
      return failf("invalid compressed public key prefix {:#04x}", encoded[0]);
    }
  } else if (encoded.size() == kUncompressedSize) {
    // The library would also take the hybrid forms 0x06/0x07, which nothing else accepts.
    if (encoded[0] != 0x04)
      return failf("invalid uncompressed public key prefix {:#04x}", encoded[0]);
  } else {
    return failf("invalid public key length {}, want 33 or 65", encoded.size());
  }
  secp256k1_pubkey pk;
  // Length and prefix alone prove little: this call also rejects an X not below the field prime
  // and coordinates that do not satisfy the curve equation.
  if (secp256k1_ec_pubkey_parse(context(), &pk, encoded.data(), encoded.size()) != 1) {
    return fail("invalid public key: not a point on the curve");
  }
  return Secp256k1Internal::make(pk);
}

std::array<uint8_t, Secp256k1PublicKey::kCompressedSize> Secp256k1PublicKey::compressed() const {
  std::array<uint8_t, kCompressedSize> out{};
  // Passes the buffer size in and receives the number of bytes written; for this form both are 33.
  size_t len = out.size();
  secp256k1_pubkey pk = Secp256k1Internal::raw(*this);
  (void)secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

std::array<uint8_t, Secp256k1PublicKey::kUncompressedSize> Secp256k1PublicKey::uncompressed()
    const {
  std::array<uint8_t, kUncompressedSize> out{};
  size_t len = out.size();
  secp256k1_pubkey pk = Secp256k1Internal::raw(*this);
  (void)secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

Result<Secp256k1PrivateKey> Secp256k1PrivateKey::fromBytes(BytesView secret) {
  if (secret.size() != kSize) {
    return failf("invalid private key length {}, want {}", secret.size(), kSize);
  }
  // Checking before the key object exists gives every Secp256k1PrivateKey a scalar from 1 to the
  // group order minus 1, which publicKey and the signing methods rely on.
  if (secp256k1_ec_seckey_verify(context(), secret.data()) != 1) {
    return fail("invalid private key: zero or not below the group order");
  }
  Secp256k1PrivateKey key;
  std::copy(secret.begin(), secret.end(), key.secret_.begin());
  return key;
}

Result<Secp256k1PrivateKey> Secp256k1PrivateKey::fromHex(std::string_view hex) {
  auto bytes = hexDecode(hex);
  // The decoder's error names the offending character; for a secret it must not.
  if (!bytes) return fail("invalid private key: not hexadecimal");
  // Hex of the wrong length but with valid digits is refused here, by the size check in fromBytes.
  auto key = fromBytes(*bytes);
  // fromBytes has copied the secret into the key, so the decoded buffer is wiped whether or not
  // the key was accepted.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

Result<Secp256k1PrivateKey> Secp256k1PrivateKey::generate() {
  std::array<uint8_t, kSize> buf{};
  // The group order lies so close to 2^256 that a random draw is refused about once in 2^128, so a
  // second attempt is hardly ever needed; the bound stops a broken source from looping forever.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      return fail("generate private key: random source failed");
    }
    auto key = fromBytes(buf);
    if (key) {
      OPENSSL_cleanse(buf.data(), buf.size());
      return key;
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return fail("generate private key: no valid key from the random source");
}

// The class declares its copy operations and no moves, so moving a key copies it, and each object
// wipes its own bytes.
Secp256k1PrivateKey::~Secp256k1PrivateKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Secp256k1PublicKey Secp256k1PrivateKey::publicKey() const {
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_create(context(), &pk, secret_.data()) != 1) {
    // The secret was verified on construction.
    std::fprintf(stderr, "fatal: secp256k1: public key of a verified secret failed\n");
    std::abort();
  }
  return Secp256k1Internal::make(pk);
}

RecoverableSignature Secp256k1PrivateKey::sign(const Hash256& digest) const {
  secp256k1_ecdsa_recoverable_signature sig;
  // The default nonce function is RFC 6979; the library always yields low S.
  if (secp256k1_ecdsa_sign_recoverable(context(), &sig, digest.data(), secret_.data(), nullptr,
                                       nullptr) != 1) {
    std::fprintf(stderr, "fatal: secp256k1: signing with a verified key failed\n");
    std::abort();
  }
  RecoverableSignature out{};
  int recid = 0;
  (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), out.data(), &recid,
                                                                &sig);
  // The compact form fills bytes 0 to 63 with R ‖ S, which leaves byte 64 for the recovery id.
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

Bytes Secp256k1PrivateKey::signDer(const Hash256& digest) const {
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_sign(context(), &sig, digest.data(), secret_.data(), nullptr, nullptr) != 1) {
    std::fprintf(stderr, "fatal: secp256k1: signing with a verified key failed\n");
    std::abort();
  }
  // Two integers of at most 33 content bytes, each with a 2-byte header, plus the 2-byte sequence
  // header make 72. The real length varies with leading zeros and sign padding, so the buffer is
  // cut to fit afterwards.
  Bytes out(72);
  size_t len = out.size();
  (void)secp256k1_ecdsa_signature_serialize_der(context(), out.data(), &len, &sig);
  out.resize(len);
  return out;
}

Result<RecoverableSignature> normaliseRecoveryId(BytesView signature65) {
  if (signature65.size() != 65) {
    return failf("invalid signature length {}, want 65", signature65.size());
  }
  RecoverableSignature out;
  std::copy(signature65.begin(), signature65.end(), out.begin());
  // Only 27 and 28 are mapped, to 0 and 1. A V of 29 stays 29 and fails the next check, as does 2.
  if (out[64] == 27 || out[64] == 28) out[64] -= 27;
  if (out[64] > 1) return failf("invalid recovery id {}", signature65[64]);
  return out;
}

bool isLowS(BytesView signature) {
  if (signature.size() != 64 && signature.size() != 65) return false;
  // S starts at byte 32 in both accepted lengths, so a trailing V has no effect.
  auto s = signature.subspan(32, 32);
  // Equal-length big-endian numbers order the same as their bytes. Negating "half order < S" lets
  // S equal to half the order count as low.
  return !std::lexicographical_compare(kHalfOrder.begin(), kHalfOrder.end(), s.begin(), s.end());
}

Result<Secp256k1PublicKey> secp256k1Recover(const Hash256& digest, BytesView signature65) {
  if (signature65.size() != 65) {
    return failf("invalid signature length {}, want 65", signature65.size());
  }
  int recid = signature65[64];
  if (recid > 1) return failf("invalid recovery id {}, want 0 or 1", recid);
  secp256k1_ecdsa_recoverable_signature sig;
  // Parsing refuses scalars at or above the group order but lets zero through; a zero r or s fails
  // in the recovery step below.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &sig, signature65.data(),
                                                          recid) != 1) {
    return fail("invalid signature: r or s not below the group order");
  }
  secp256k1_pubkey pk;
  if (secp256k1_ecdsa_recover(context(), &pk, &sig, digest.data()) != 1) {
    return fail("signature recovery failed");
  }
  return Secp256k1Internal::make(pk);
}

bool secp256k1Verify(const Secp256k1PublicKey& key, const Hash256& digest, BytesView signature64) {
  if (signature64.size() != 64) return false;
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_compact(context(), &sig, signature64.data()) != 1) {
    return false;
  }
  // The signature is passed on without normalising, which is why a high S fails here but passes in
  // secp256k1VerifyDer.
  secp256k1_pubkey pk = Secp256k1Internal::raw(key);
  return secp256k1_ecdsa_verify(context(), &sig, digest.data(), &pk) == 1;
}

bool secp256k1VerifyDer(const Secp256k1PublicKey& key, const Hash256& digest, BytesView der) {
  secp256k1_ecdsa_signature sig;
  if (der.empty() ||
      secp256k1_ecdsa_signature_parse_der(context(), &sig, der.data(), der.size()) != 1) {
    return false;
  }
  (void)secp256k1_ecdsa_signature_normalize(context(), &sig, &sig);
  secp256k1_pubkey pk = Secp256k1Internal::raw(key);
  return secp256k1_ecdsa_verify(context(), &sig, digest.data(), &pk) == 1;
}

}  // namespace korvel
