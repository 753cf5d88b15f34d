/*
 * Computes HMAC-SHA256 and the two HKDF steps through OpenSSL's EVP_MAC and EVP_KDF interfaces.
 * Extract and expand share runHkdf, which picks its parameters by mode, and hkdfSha256 chains the
 * two. Unacceptable lengths come back as error results, while a failure inside OpenSSL ends the
 * process through require.
 */
#include "crypto/hmac_hkdf.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace korvel {

namespace {

// HKDF numbers its output blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160
// in all, is the ceiling.
constexpr size_t kMaxExpand = 255 * 32;

// A MAC or key that cannot be computed must not yield made-up bytes.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fatal: hmac/hkdf: %s failed\n", what);
    std::abort();
  }
}

EVP_MAC* hmacAlgorithm() {
  // Fetched on first use and kept for the life of the process; static initialisation makes
  // concurrent first callers wait for one fetch.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    require(m != nullptr, "fetch HMAC");
    return m;
  }();
  return mac;
}

EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    require(k != nullptr, "fetch HKDF");
    return k;
  }();
  return kdf;
}

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// OpenSSL reads these parameters without writing them; its API is not const-correct.
void* mutableBytes(BytesView b) {
  // An empty view may hold a null pointer, and EVP_MAC_init reads a null key as no key given
  // rather than as an empty one, so empty input points at a real byte with size 0.
  static uint8_t empty = 0;
  return b.empty() ? &empty : const_cast<uint8_t*>(b.data());
}

void runHkdf(int mode, BytesView salt, BytesView key, BytesView info, uint8_t* out, size_t outLen) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
  require(ctx != nullptr, "HKDF context");
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  size_t n = 0;
  // The parameters store addresses, not copies, so mode and digest must stay alive until
  // EVP_KDF_derive returns.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableBytes(key), key.size());
  // Extraction takes only the salt and expansion only the info; the argument the mode does not use
  // is ignored.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size());
  } else {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableBytes(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  require(EVP_KDF_derive(ctx.get(), out, outLen, params) == 1, "HKDF derive");
}

}  // namespace

Hash256 hmacSha256(BytesView key, BytesView data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  require(ctx != nullptr, "HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  require(EVP_MAC_init(ctx.get(), static_cast<const uint8_t*>(mutableBytes(key)), key.size(),
                       params) == 1,
          "HMAC init");
  require(EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1, "HMAC update");
  Hash256 out;
  size_t outLen = 0;
  require(EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) == 1 && outLen == out.size(),
          "HMAC final");
  return out;
}

Hash256 hkdfSha256Extract(BytesView salt, BytesView ikm) {
  Hash256 prk;
  runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk.data(), prk.size());
  return prk;
}

Result<Bytes> hkdfSha256Expand(BytesView prk, BytesView info, size_t length) {
  if (length > kMaxExpand) {
    return failf("hkdf: output length {} exceeds {} bytes", length, kMaxExpand);
  }
  if (prk.size() < 32)
    return failf("hkdf: pseudo-random key of {} bytes, want at least 32", prk.size());
  Bytes out(length);
  // Returns before runHkdf because an empty vector may have a null data pointer, and a failed
  // derive would abort the process.
  if (length == 0) return out;
  runHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out.data(), out.size());
  return out;
}

Result<Bytes> hkdfSha256(BytesView salt, BytesView ikm, BytesView info, size_t length) {
  Hash256 prk = hkdfSha256Extract(salt, ikm);
  return hkdfSha256Expand(prk, info, length);
}

}  // namespace korvel
