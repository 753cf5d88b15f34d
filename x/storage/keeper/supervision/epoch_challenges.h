#pragma once
// Entry points for the host and other modules: an epoch's storage challenges in one call, or
// one bounded step of them. Both resume a stored generation of the same epoch and refuse to
// start while another epoch's generation is in flight.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/supervision/challenge_gen.h"

namespace korvel::storage {

// How many challenges the generation holds in all (earlier calls' included), with the error
// that stopped it, if any.
struct EpochChallengeTotal {
  int64_t created = 0;
  std::optional<Error> error;
};

// The whole generation; the document is deleted when it finishes and left as it was on an
// error.
EpochChallengeTotal GenerateEpochChallenges(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view epochId, uint64_t seed);

// One advance of at most budget miner records (0 or less means 500); the document is saved,
// or deleted once the generation is done, and left as it was on an error.
ChallengeGenAdvance AdvanceEpochChallenges(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view epochId, uint64_t seed, int64_t budget);

}  // namespace korvel::storage
