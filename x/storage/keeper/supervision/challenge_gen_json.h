#pragma once
// The stored form of a challenge generation in flight: compact JSON, keys in the state's field
// order and always present, 64-bit integers exact, absent lists as null.

#include <string>
#include <string_view>

#include "util/error.h"
#include "x/storage/keeper/core/challenge_gen_state.h"

namespace korvel::storage {

std::string encodeChallengeGenState(const ChallengeGenState& state);

// Unknown keys are ignored and missing keys (or null values) read as zero, so a document of
// an older or newer writer still loads; a value of the wrong type is an error. Errors read
// "challenge generation state: <decoder error>".
Result<ChallengeGenState> decodeChallengeGenState(std::string_view json);

}  // namespace korvel::storage
