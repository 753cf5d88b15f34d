/*
 * Aliases and small helpers for moving between text and bytes; some copy, others only view.
 */
#pragma once
// Byte strings used across the code base.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(BytesView b) { return std::string(b.begin(), b.end()); }
// Borrows the characters without copying, so the view is valid only while the string's storage is.
inline BytesView asBytes(std::string_view s) {
  return BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view asChars(BytesView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// b must not view out itself, since inserting may reallocate it.
inline void append(Bytes& out, BytesView b) { out.insert(out.end(), b.begin(), b.end()); }

template <class... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  // Reserves the total once; the 0 keeps an empty pack valid.
  out.reserve((std::size(parts) + ... + 0));
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

inline bool equal(BytesView a, BytesView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace korvel
