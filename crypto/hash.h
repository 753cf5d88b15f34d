#pragma once
// The 32-byte digest type shared by the hash functions and the signers.

#include <array>
#include <cstdint>

namespace korvel {

using Hash256 = std::array<uint8_t, 32>;

}  // namespace korvel
