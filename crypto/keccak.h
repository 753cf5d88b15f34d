#pragma once
// Keccak-256 as Ethereum uses it (the original padding, not SHA3-256).

#include <memory>

#include "crypto/hash.h"
#include "util/bytes.h"

namespace korvel {

Hash256 keccak256(BytesView data);

// Streaming form. After final() the hasher starts over, as if new.
class Keccak256Hasher {
 public:
  Keccak256Hasher();
  ~Keccak256Hasher();
  Keccak256Hasher(Keccak256Hasher&&) noexcept;
  Keccak256Hasher& operator=(Keccak256Hasher&&) noexcept;

  void update(BytesView data);
  Hash256 final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel
