/*
 * Hashes a message behind its length-bearing text prefix, for personal signatures.
 */
#include "crypto/eip191.h"

#include <fmt/format.h>

#include "crypto/keccak.h"

namespace korvel {

Hash256 personalMessageHash(BytesView message) {
  Keccak256Hasher h;
  // The literal is split because a hex escape would swallow the "E" that follows \x19.
  std::string prefix = fmt::format(
      "\x19"
      "Ethereum Signed Message:\n{}",
      message.size());
  h.update(asBytes(prefix));
  h.update(message);
  return h.final();
}

}  // namespace korvel
