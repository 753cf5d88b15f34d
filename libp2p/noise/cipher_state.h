#pragma once
// The Noise framework's CipherState and SymmetricState for ChaChaPoly and SHA-256.

#include <cstdint>
#include <optional>

#include "crypto/chacha20poly1305.h"
#include "crypto/hash.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::noise {

inline constexpr size_t kTagSize = ChaCha20Poly1305::kTagSize;

// A key and its message counter; without a key it passes data through (early handshake).
class CipherState {
 public:
  CipherState() = default;
  static Result<CipherState> withKey(const Hash256& key);

  bool hasKey() const { return aead_.has_value(); }
  uint64_t nonce() const { return nonce_; }

  // ciphertext ‖ tag appended to out.
  Result<> encrypt(BytesView ad, BytesView plaintext, Bytes& out);
  // ciphertext ‖ tag written to out (at least plaintext.size() + kTagSize bytes).
  Result<> encryptTo(BytesView ad, BytesView plaintext, std::span<uint8_t> out);
  // Decrypts sealed (ciphertext ‖ tag) in place; the plaintext size.
  Result<size_t> decryptInPlace(BytesView ad, std::span<uint8_t> sealed);
  // Decrypts in place: data holds ciphertext ‖ tag and keeps the plaintext.
  Result<> decrypt(BytesView ad, Bytes& data);

 private:
  Result<ChaCha20Poly1305::Nonce> nextNonce();
  std::optional<ChaCha20Poly1305> aead_;
  uint64_t nonce_ = 0;
};

class SymmetricState {
 public:
  // The protocol name is exactly 32 bytes, so it is the initial hash as it stands.
  explicit SymmetricState(BytesView protocolName);

  void mixHash(BytesView data);
  Result<> mixKey(BytesView ikm);
  Result<> encryptAndHash(BytesView plaintext, Bytes& out);
  Result<Bytes> decryptAndHash(BytesView ciphertext);
  // (initiator → responder, responder → initiator).
  Result<std::pair<CipherState, CipherState>> split();
  const Hash256& handshakeHash() const { return h_; }

 private:
  Hash256 ck_{};
  Hash256 h_{};
  CipherState cipher_;
};

// HKDF as Noise defines it, two outputs.
std::pair<Hash256, Hash256> noiseHkdf(const Hash256& chainingKey, BytesView ikm);

}  // namespace korvel::libp2p::noise
