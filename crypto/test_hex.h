/*
 * Turns hex text in tests into bytes, of any or a fixed length, and throws on malformed text or a
 * wrong length.
 */
#pragma once
// Hex literals in tests.

#include <stdexcept>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/hex.h"

namespace korvel::testing {

inline Bytes unhex(std::string_view text) {
  auto b = hexDecode(text);
  if (!b) throw std::invalid_argument("bad hex in test: " + std::string(text));
  return *b;
}

template <size_t N>
std::array<uint8_t, N> unhexArray(std::string_view text) {
  Bytes b = unhex(text);
  // Must come before the copy, which would overrun out if b were longer.
  if (b.size() != N) throw std::invalid_argument("wrong hex length in test: " + std::string(text));
  std::array<uint8_t, N> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace korvel::testing
