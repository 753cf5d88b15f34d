#pragma once
// Epoch ids are "epoch_" followed by the epoch's index.

#include <cstdint>
#include <string_view>

namespace korvel::storage {

// The index of "epoch_<n>" (leading zeros accepted); 0 for any other text, a sign, an empty
// number or one above 2^64 - 1.
uint64_t epochIndexFromID(std::string_view epochId);

}  // namespace korvel::storage
