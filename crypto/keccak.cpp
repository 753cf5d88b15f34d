/*
 * Computes Keccak-256 with Crypto++, either in one call or piecewise through a hasher that keeps
 * its library state behind a pointer.
 */
#include "crypto/keccak.h"

#include <cryptopp/keccak.h>

namespace korvel {

Hash256 keccak256(BytesView data) {
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  Hash256 out;
  h.Final(out.data());
  return out;
}

struct Keccak256Hasher::State {
  CryptoPP::Keccak_256 h;
};

// The special members are defined here because unique_ptr needs the complete State to destroy it.
Keccak256Hasher::Keccak256Hasher() : state_(std::make_unique<State>()) {}
Keccak256Hasher::~Keccak256Hasher() = default;
Keccak256Hasher::Keccak256Hasher(Keccak256Hasher&&) noexcept = default;
Keccak256Hasher& Keccak256Hasher::operator=(Keccak256Hasher&&) noexcept = default;

void Keccak256Hasher::update(BytesView data) {
  if (!state_) state_ = std::make_unique<State>();  // moved-from: start afresh
  state_->h.Update(data.data(), data.size());
}

Hash256 Keccak256Hasher::final() {
  // A moved-from hasher therefore returns the digest of empty input.
  if (!state_) state_ = std::make_unique<State>();
  Hash256 out;
  state_->h.Final(out.data());  // Final also restarts the hash
  return out;
}

}  // namespace korvel
