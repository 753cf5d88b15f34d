#pragma once
// The open epoch record (0x14), challenge writes with their deadline entry and indexes, the
// in-flight marker of a challenge generation (0x62) and the block seed.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Absent or undecodable: the zero epoch (empty id, index 0).
v1::Epoch GetEpochState(const Keeper& keeper, const chain::Context& ctx);
Result<void> SetEpochState(const Keeper& keeper, const chain::Context& ctx,
                           const v1::Epoch& epoch);

// Writes the challenge, keeps its deadline entry and adds its by-epoch and by-miner entries.
Result<void> SetChallenge(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Challenge& challenge);

bool challengeGenPending(const Keeper& keeper, const chain::Context& ctx);
void clearChallengeGen(const Keeper& keeper, const chain::Context& ctx);

// The first 8 bytes of the block hash, big-endian; the height when there is no hash.
uint64_t BlockSeed(const chain::Context& ctx);

}  // namespace korvel::storage
