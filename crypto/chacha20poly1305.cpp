/*
 * Encrypts and authenticates messages with ChaCha20-Poly1305 through OpenSSL's EVP calls. create()
 * loads the key into two cipher contexts, one per direction, and each message then passes only its
 * nonce, which restarts the context. The span forms of seal and open do the work in a fixed order:
 * nonce, expected tag (open), associated data, text, final step, tag readout (seal). The forms
 * that return Bytes size a buffer and delegate to them.
 */
#include "crypto/chacha20poly1305.h"

#include <climits>

#include <openssl/evp.h>

namespace korvel {

// Defined here, where the OpenSSL header is included, so that the class header gets by with a
// forward declaration.
void ChaCha20Poly1305::CtxFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

// A moved-from object holds null contexts and must not seal or open again.
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

Result<ChaCha20Poly1305> ChaCha20Poly1305::create(const Key& key) {
  ChaCha20Poly1305 aead;
  aead.enc_.reset(EVP_CIPHER_CTX_new());
  aead.dec_.reset(EVP_CIPHER_CTX_new());
  // The tests run left to right, so a failed allocation never reaches the init calls. The null
  // nonce is filled in per message.
  if (!aead.enc_ || !aead.dec_ ||
      EVP_EncryptInit_ex(aead.enc_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(aead.dec_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) !=
          1) {
    return fail("chacha20poly1305: cannot set up the cipher");
  }
  return aead;
}

namespace {

// EVP takes lengths as int; a larger size would change its value in the casts below.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

// The caller must not repeat a nonce under one key, since both messages would then share a
// keystream.
Result<size_t> ChaCha20Poly1305::seal(const Nonce& nonce, BytesView aad, BytesView plaintext,
                                      std::span<uint8_t> out) {
  if (out.size() < plaintext.size() + kTagSize) {
    return fail("chacha20poly1305: output buffer too small");
  }
  if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) {
    return fail("chacha20poly1305: message too large");
  }
  EVP_CIPHER_CTX* c = enc_.get();
  int len = 0;
  // Null cipher and key keep what create() loaded. Setting the nonce also drops any state left by
  // an earlier message, finished or failed.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return fail("chacha20poly1305: cannot set the nonce");
  }
  // A null output pointer marks the input as associated data, which has to go in before the text.
  if (!aad.empty() &&
      EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail("chacha20poly1305: cannot take the associated data");
  }
  size_t written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return fail("chacha20poly1305: encryption failed");
    }
    written = static_cast<size_t>(len);
  }
  if (EVP_EncryptFinal_ex(c, out.data() + written, &len) != 1) {
    return fail("chacha20poly1305: encryption failed");
  }
  written += static_cast<size_t>(len);
  // The tag exists only after the final step. For a 114-byte plaintext, written is 114 and the tag
  // fills out[114] to out[129].
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + written) != 1) {
    return fail("chacha20poly1305: cannot read the tag");
  }
  return written + kTagSize;
}

Result<size_t> ChaCha20Poly1305::open(const Nonce& nonce, BytesView aad, BytesView sealed,
                                      std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return fail("chacha20poly1305: message shorter than its tag");
  size_t cipherSize = sealed.size() - kTagSize;
  if (out.size() < cipherSize) return fail("chacha20poly1305: output buffer too small");
  if (!fitsInt(cipherSize) || !fitsInt(aad.size())) {
    return fail("chacha20poly1305: message too large");
  }
  EVP_CIPHER_CTX* c = dec_.get();
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return fail("chacha20poly1305: cannot set the nonce");
  }
  // OpenSSL's tag setter takes a writable buffer.
  uint8_t tag[kTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(cipherSize), sealed.end(), tag);
  // The expected tag must be in place before the final step, which compares it.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) {
    return fail("chacha20poly1305: cannot set the tag");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail("chacha20poly1305: cannot take the associated data");
  }
  size_t written = 0;
  if (cipherSize > 0) {
    if (EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(cipherSize)) != 1) {
      return fail("chacha20poly1305: decryption failed");
    }
    written = static_cast<size_t>(len);
  }
  // Only this step checks the tag. The text is already in out by then, so a failure leaves
  // unauthenticated bytes there.
  if (EVP_DecryptFinal_ex(c, out.data() + written, &len) != 1) {
    return fail("chacha20poly1305: message authentication failed");
  }
  return written + static_cast<size_t>(len);
}

Result<Bytes> ChaCha20Poly1305::seal(const Nonce& nonce, BytesView aad, BytesView plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  auto n = seal(nonce, aad, plaintext, out);
  if (!n) return fail(n.error());
  out.resize(*n);
  return out;
}

Result<Bytes> ChaCha20Poly1305::open(const Nonce& nonce, BytesView aad, BytesView sealed) {
  // Subtracting from an input shorter than a tag would wrap around. It gets an empty buffer, and
  // the span form reports the error.
  Bytes out(sealed.size() >= kTagSize ? sealed.size() - kTagSize : 0);
  auto n = open(nonce, aad, sealed, out);
  if (!n) return fail(n.error());
  out.resize(*n);
  return out;
}

}  // namespace korvel
