/*
 * Reads and writes the records behind proof of storage: the epoch, the challenges, their proofs
 * and the marker of a running generation. Setters encode before they touch the store, so a record
 * that cannot be encoded leaves it unchanged. A challenge is spread over a main record, a deadline
 * entry and two index entries, which SetChallenge adds and PruneChallengeEpoch takes away together
 * with the proof.
 */
#include "x/storage/keeper/supervision/challenge_records.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "x/storage/keeper/core/deadline_index.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

v1::Epoch GetEpochState(const Keeper& keeper, const chain::Context& ctx) {
  v1::Epoch epoch;
  auto raw = keeper.store(ctx).get(singletonKey(kEpochKey));
  // Returns a fresh record, since a failed decode may have filled part of epoch.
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
  keeper.store(ctx).set(challengeKey(challenge.challenge_id()), *data);
  // Runs on rewrites too: a challenge stored again as expired loses its deadline entry here.
  indexChallengeDeadline(keeper, ctx, challenge);
  // An error at this point comes after the record and the deadline step, so a caller has to drop
  // the whole change, not just this entry.
  return keeper.indexChallenge(ctx, challenge);
}

bool HasProof(const Keeper& keeper, const chain::Context& ctx, std::string_view challengeId) {
  return keeper.store(ctx).has(proofKey(challengeId));
}

Result<void> SetProof(const Keeper& keeper, const chain::Context& ctx, const v1::Proof& proof) {
  // Works on a copy because the caller may still need the full proof.
  v1::Proof stored = proof;
  stored.clear_leaf_hashes();
  stored.clear_leaf_payloads_base64();
  stored.clear_merkle_path();
  stored.clear_merkle_paths();
  auto data = encodeStored(stored);
  if (!data) return fail(data.error());
  keeper.store(ctx).set(proofKey(proof.challenge_id()), *data);
  return {};
}

std::optional<v1::Proof> GetProof(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view challengeId) {
  auto raw = keeper.store(ctx).get(proofKey(challengeId));
  v1::Proof proof;
  if (!raw || !decodeRecord(*raw, proof)) return std::nullopt;
  return proof;
}

Result<void> PruneChallengeEpoch(const Keeper& keeper, const chain::Context& ctx, uint64_t index) {
  if (index == 0) return {};
  const std::string epochId = fmt::format("epoch_{}", index);
  // Collected first and deleted afterwards, so the index is not changed while it is being walked.
  std::vector<v1::Challenge> doomed;
  auto walked = keeper.IterateChallengesByEpoch(ctx, epochId, [&](const v1::Challenge& c) {
    doomed.push_back(c);
    return false;
  });
  if (!walked) return walked;
  if (doomed.empty()) return {};
  chain::KVStore& kv = keeper.store(ctx);
  const Indexes& idx = keeper.indexes();
  for (const auto& c : doomed) {
    kv.remove(challengeKey(c.challenge_id()));
    kv.remove(proofKey(c.challenge_id()));
    // The deadline is part of the key, so the entry can be found only through the stored record; a
    // deadline of 0 has no entry.
    if (c.deadline_unix() > 0) kv.remove(challengeDeadlineKey(c.deadline_unix(), c.challenge_id()));
    if (auto r = idx.challengesByEpoch.remove(ctx, {epochId, c.challenge_id()}); !r) return r;
    if (auto r = idx.challengesByMiner.remove(ctx, {c.miner_address(), c.challenge_id()}); !r) {
      return r;
    }
  }
  ctx.events().emit("korvel.storage.challenges_pruned",
                    {{"epoch_id", epochId}, {"challenges", std::to_string(doomed.size())}});
  return {};
}

bool challengeGenPending(const Keeper& keeper, const chain::Context& ctx) {
  return keeper.store(ctx).has(singletonKey(kChallengeGenStateKey));
}

void clearChallengeGen(const Keeper& keeper, const chain::Context& ctx) {
  keeper.store(ctx).remove(singletonKey(kChallengeGenStateKey));
}

uint64_t BlockSeed(const chain::Context& ctx) {
  BytesView hash = ctx.headerHash();
  // The loop below reads eight bytes, so a shorter hash falls back to the height as well.
  if (hash.size() < 8) return static_cast<uint64_t>(ctx.height());
  uint64_t seed = 0;
  // Earlier bytes move up as later ones come in: 01 then 02 gives 0x0102.
  for (size_t i = 0; i < 8; ++i) seed = (seed << 8) | hash[i];
  return seed;
}

}  // namespace korvel::storage
