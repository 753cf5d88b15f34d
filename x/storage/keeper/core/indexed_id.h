#pragma once
// Ids drawn from a counter: kind + "_" + hex SHA-256 of "seed|height|counter". The counter alone
// keeps ids of one kind distinct; the seed and height only spread them.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "chain/store.h"

namespace korvel::storage {

// Moves the 8-byte big-endian counter under the one-byte key on by one (absent or empty is 0).
std::string nextIndexedID(chain::KVStore& store, const chain::Context& ctx, uint8_t counterKey,
                          std::string_view kind, std::string_view seed);

}  // namespace korvel::storage
