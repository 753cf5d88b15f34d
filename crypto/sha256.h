#pragma once
// SHA-256, one-shot and streaming.

#include <memory>

#include "crypto/hash.h"
#include "util/bytes.h"

namespace korvel {

Hash256 sha256(BytesView data);

// Streaming form for data that arrives in pieces. After final() the hasher starts over, as if
// new.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(BytesView data);
  Hash256 final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel
