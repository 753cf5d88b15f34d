/*
 * Keeps the key, nonce and hash state of a Noise session. SymmetricState folds handshake data into
 * h_ and shared secrets into ck_, and passes h_ to its cipher as associated data, so both peers
 * must make matching calls in the same order or the next tag fails. At the end split() derives two
 * CipherStates from ck_, one for each direction, with separate nonce counters that start at zero.
 */
#include "libp2p/noise/cipher_state.h"

#include <cstring>

#include "crypto/hmac_hkdf.h"
#include "crypto/sha256.h"

namespace korvel::libp2p::noise {

Result<CipherState> CipherState::withKey(const Hash256& key) {
  ChaCha20Poly1305::Key k;
  std::memcpy(k.data(), key.data(), k.size());
  auto aead = ChaCha20Poly1305::create(k);
  if (!aead) return fail(aead.error());
  CipherState cs;
  cs.aead_.emplace(std::move(*aead));
  return cs;
}

Result<ChaCha20Poly1305::Nonce> CipherState::nextNonce() {
  // 2^64 - 1 is reserved; a session never gets near it, but never reuse a nonce.
  if (nonce_ == UINT64_MAX) return fail("noise: nonce exhausted");
  ChaCha20Poly1305::Nonce n{};
  // Little-endian in bytes 4 to 11, with the first four left zero: counter 258 puts 02 in n[4] and
  // 01 in n[5].
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(nonce_ >> (8 * i));
  ++nonce_;
  return n;
}

Result<> CipherState::encrypt(BytesView ad, BytesView plaintext, Bytes& out) {
  if (!aead_) {
    append(out, plaintext);
    return {};
  }
  auto n = nextNonce();
  if (!n) return fail(n.error());
  // out may already hold earlier fields of the message, so the sealed bytes start at its old end.
  // plaintext must not point into out, as the resize can move its storage.
  size_t at = out.size();
  out.resize(at + plaintext.size() + kTagSize);
  auto r = aead_->seal(*n, ad, plaintext, std::span(out).subspan(at));
  if (!r) return fail(r.error());
  return {};
}

Result<> CipherState::encryptTo(BytesView ad, BytesView plaintext, std::span<uint8_t> out) {
  // Unlike encrypt, this does not pass data through when there is no key.
  if (!aead_) return fail("noise: no key");
  auto n = nextNonce();
  if (!n) return fail(n.error());
  auto r = aead_->seal(*n, ad, plaintext, out);
  if (!r) return fail(r.error());
  return {};
}

Result<size_t> CipherState::decryptInPlace(BytesView ad, std::span<uint8_t> sealed) {
  if (!aead_) return fail("noise: no key");
  if (sealed.size() < kTagSize) return fail("noise: message shorter than its tag");
  auto n = nextNonce();
  if (!n) return fail(n.error());
  auto r = aead_->open(*n, ad, sealed, sealed);
  if (!r) return fail("noise: message failed authentication");
  return *r;
}

Result<> CipherState::decrypt(BytesView ad, Bytes& data) {
  if (!aead_) return {};
  if (data.size() < kTagSize) return fail("noise: message shorter than its tag");
  auto n = nextNonce();
  if (!n) return fail(n.error());
  auto r = aead_->open(*n, ad, data, data);
  if (!r) return fail("noise: message failed authentication");
  data.resize(*r);
  return {};
}

// temp is HKDF's extract step; the outputs are HMAC(temp, 01) and HMAC(temp, o1 ‖ 02).
std::pair<Hash256, Hash256> noiseHkdf(const Hash256& chainingKey, BytesView ikm) {
  Hash256 temp = hmacSha256(chainingKey, ikm);
  uint8_t one = 1;
  Hash256 o1 = hmacSha256(temp, BytesView(&one, 1));
  Bytes in(o1.begin(), o1.end());
  in.push_back(2);
  Hash256 o2 = hmacSha256(temp, in);
  return {o1, o2};
}

SymmetricState::SymmetricState(BytesView protocolName) {
  if (protocolName.size() <= h_.size()) {
    std::memcpy(h_.data(), protocolName.data(), protocolName.size());
  } else {
    h_ = sha256(protocolName);
  }
  ck_ = h_;
}

void SymmetricState::mixHash(BytesView data) { h_ = sha256(concat(h_, data)); }

Result<> SymmetricState::mixKey(BytesView ikm) {
  auto [ck, k] = noiseHkdf(ck_, ikm);
  ck_ = ck;
  auto cs = CipherState::withKey(k);
  if (!cs) return fail(cs.error());
  // Replacing the whole CipherState also restarts the nonce at zero, which is right only because
  // the key is new.
  cipher_ = std::move(*cs);
  return {};
}

Result<> SymmetricState::encryptAndHash(BytesView plaintext, Bytes& out) {
  size_t at = out.size();
  if (auto r = cipher_.encrypt(h_, plaintext, out); !r) return r;
  // Hashed after sealing, because the associated data is the hash before this ciphertext; only the
  // new bytes count, not what out held before.
  mixHash(BytesView(out).subspan(at));
  return {};
}

Result<Bytes> SymmetricState::decryptAndHash(BytesView ciphertext) {
  Bytes data(ciphertext.begin(), ciphertext.end());
  if (auto r = cipher_.decrypt(h_, data); !r) return fail(r.error());
  // The hash takes the bytes as received, which is why decryption works on a copy.
  mixHash(ciphertext);
  return data;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::split() {
  auto [k1, k2] = noiseHkdf(ck_, {});
  auto c1 = CipherState::withKey(k1);
  if (!c1) return fail(c1.error());
  auto c2 = CipherState::withKey(k2);
  if (!c2) return fail(c2.error());
  return std::pair{std::move(*c1), std::move(*c2)};
}

}  // namespace korvel::libp2p::noise
