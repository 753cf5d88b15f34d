#pragma once
// The storage module's seed mixer and the identity of an epoch's storage challenge. Both are
// part of consensus: every node must derive the same numbers and ids from the same inputs.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/storage/v1/storage.pb.h"

namespace korvel::storage {

// The first 8 characters of HashBytes("a|b|tag") taken as ASCII bytes, big-endian. The value is
// built from the character codes of the hex digits, not from the digest bytes.
uint64_t mixSeed(uint64_t a, uint64_t b, std::string_view tag);

// "ch_" and the first 16 characters of HashBytes("epoch|intent|miner|segment|n").
std::string epochChallengeId(std::string_view epochId, const v1::MinerReceipt& receipt,
                             uint64_t slot);

}  // namespace korvel::storage
