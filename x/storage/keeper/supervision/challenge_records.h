#pragma once
// The records proof of storage rests on: the open epoch (0x14), the challenges (0x06) with their
// deadline entry and indexes, the proofs that answer them (0x07), the in-flight marker of a
// challenge generation (0x62) and the block seed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Absent or undecodable: the zero epoch (empty id, index 0).
v1::Epoch GetEpochState(const Keeper& keeper, const chain::Context& ctx);
Result<void> SetEpochState(const Keeper& keeper, const chain::Context& ctx, const v1::Epoch& epoch);

// Writes the challenge, keeps its deadline entry and adds its by-epoch and by-miner entries.
Result<void> SetChallenge(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Challenge& challenge);

// Any value under 0x07 + id counts, decodable or not.
bool HasProof(const Keeper& keeper, const chain::Context& ctx, std::string_view challengeId);
// Stores a copy without the leaf hashes, base64 payloads and Merkle paths (the proof is judged
// on submission; the raw payloads stay).
Result<void> SetProof(const Keeper& keeper, const chain::Context& ctx, const v1::Proof& proof);
// Absent or undecodable: nothing.
std::optional<v1::Proof> GetProof(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view challengeId);

// Deletes every challenge of "epoch_<index>" with its proof, deadline entry and index pairs and
// emits "korvel.storage.challenges_pruned"; index 0 and an empty epoch do nothing.
Result<void> PruneChallengeEpoch(const Keeper& keeper, const chain::Context& ctx, uint64_t index);

bool challengeGenPending(const Keeper& keeper, const chain::Context& ctx);
void clearChallengeGen(const Keeper& keeper, const chain::Context& ctx);

// The first 8 bytes of the block hash, big-endian; the height when there is no hash.
uint64_t BlockSeed(const chain::Context& ctx);

}  // namespace korvel::storage
