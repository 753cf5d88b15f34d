#pragma once
// ChaCha20-Poly1305 AEAD, IETF form (RFC 8439: 96-bit nonce, 128-bit tag), on OpenSSL.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

struct evp_cipher_ctx_st;

namespace korvel {

// One object per direction of a channel: its calls change the cipher state, so it is not for
// use from several threads at once.
class ChaCha20Poly1305 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  using Key = std::array<uint8_t, kKeySize>;
  using Nonce = std::array<uint8_t, kNonceSize>;

  // Keeps one cipher context for the key, so each message only sets its nonce.
  static Result<ChaCha20Poly1305> create(const Key& key);

  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
  ~ChaCha20Poly1305();

  // Writes ciphertext ‖ tag into out (at least plaintext.size() + kTagSize bytes) and returns
  // the count. out may start at plaintext's first byte (in place).
  Result<size_t> seal(const Nonce& nonce, BytesView aad, BytesView plaintext,
                      std::span<uint8_t> out);
  // Checks the tag of sealed (ciphertext ‖ tag) and writes the plaintext into out (at least
  // sealed.size() - kTagSize bytes); returns the count. out may start at sealed's first byte.
  // Nothing written to out may be used when it fails.
  Result<size_t> open(const Nonce& nonce, BytesView aad, BytesView sealed, std::span<uint8_t> out);

  Result<Bytes> seal(const Nonce& nonce, BytesView aad, BytesView plaintext);
  Result<Bytes> open(const Nonce& nonce, BytesView aad, BytesView sealed);

 private:
  ChaCha20Poly1305() = default;
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> enc_;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> dec_;
};

}  // namespace korvel
