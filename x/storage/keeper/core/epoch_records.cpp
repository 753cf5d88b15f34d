/*
 * Stores and loads the epoch record, writes challenges together with their index entries, handles
 * the marker of a running challenge generation and derives a seed from the block. Setters encode
 * before they touch the store, so a record that fails to encode changes nothing.
 */
#include "x/storage/keeper/core/epoch_records.h"

#include "x/storage/keeper/core/deadline_index.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

v1::Epoch GetEpochState(const Keeper& keeper, const chain::Context& ctx) {
  v1::Epoch epoch;
  auto raw = keeper.store(ctx).get(singletonKey(kEpochKey));
  // Returns a fresh epoch instead of the local one, which a failed decode may have filled in part.
  if (!raw || !decodeRecord(*raw, epoch)) return v1::Epoch{};
  return epoch;
}

Result<void> SetEpochState(const Keeper& keeper, const chain::Context& ctx,
                           const v1::Epoch& epoch) {
  auto data = encodeStored(epoch);
  if (!data) return fail(data.error());
  keeper.store(ctx).set(singletonKey(kEpochKey), *data);
  return {};
}

Result<void> SetChallenge(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Challenge& challenge) {
  auto data = encodeStored(challenge);
  if (!data) return fail(data.error());
  // The record goes first, then its deadline entry, then the other indexes. An error from the last
  // step is therefore returned after the first two writes were made.
  keeper.store(ctx).set(challengeKey(challenge.challenge_id()), *data);
  indexChallengeDeadline(keeper, ctx, challenge);
  return keeper.indexChallenge(ctx, challenge);
}

bool challengeGenPending(const Keeper& keeper, const chain::Context& ctx) {
  // Only the key's presence matters; the stored state is not decoded.
  return keeper.store(ctx).has(singletonKey(kChallengeGenStateKey));
}

void clearChallengeGen(const Keeper& keeper, const chain::Context& ctx) {
  keeper.store(ctx).remove(singletonKey(kChallengeGenStateKey));
}

uint64_t BlockSeed(const chain::Context& ctx) {
  BytesView hash = ctx.headerHash();
  // A hash shorter than 8 bytes is treated like a missing one.
  if (hash.size() < 8) return static_cast<uint64_t>(ctx.height());
  uint64_t seed = 0;
  // The first byte ends up highest: six zero bytes followed by 1 and 2 give 258.
  for (size_t i = 0; i < 8; ++i) seed = (seed << 8) | hash[i];
  return seed;
}

}  // namespace korvel::storage
