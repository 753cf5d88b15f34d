/*
 * Takes a miner's answer to a stored challenge. SubmitProof makes all checks of the message before
 * its first write, then credits the miner, stores the proof and closes the challenge. Retrieval
 * probes feed counters of their own, while storage proofs build the streak that
 * minerProofRecovered reads to bring a degraded miner back. The three writes are separate, so an
 * error in a later one relies on the host dropping the earlier ones.
 */
#include "x/storage/keeper/supervision/proof_submission.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "chain/errors.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::storage {
namespace {

Error invalid(std::string_view detail) { return chain::wrap(ErrInvalidRequest, detail); }

// The bytes of leaf i of the shard: a full leaf, the short tail, or 0 past the end.
uint64_t sampledLeafBytes(int64_t leaf, int64_t leafSize, int64_t shardSize) {
  if (leafSize <= 0) return 0;
  const int64_t start = leaf * leafSize;  // both 32-bit, so the product fits
  if (start >= shardSize) return 0;
  // With 4096-byte leaves over 10000 bytes, leaf 2 starts at 8192 and gives 1808; leaf 3 would
  // start at 12288 and gives 0 above.
  return static_cast<uint64_t>(std::min(leafSize, shardSize - start));
}

// Adds the bytes of the sampled leaves, not of the whole shard: leaves 0 and 2 of 10000 bytes
// count 4096 + 1808 = 5904. Streak and failures stay as they are.
void countRetrievalProof(const v1::Challenge& challenge, v1::Miner& miner) {
  miner.set_retrieval_probe_success(miner.retrieval_probe_success() + 1);
  uint64_t bytes = miner.retrieval_probe_bytes();
  for (int64_t leaf : ChallengeLeafIndices(challenge)) {
    bytes += sampledLeafBytes(leaf, challenge.leaf_size(), challenge.shard_size());
  }
  miner.set_retrieval_probe_bytes(bytes);
}

void countStorageProof(const v1::Challenge& challenge, int64_t now, v1::Miner& miner) {
  miner.set_proof_success(miner.proof_success() + 1);
  miner.set_consecutive_failures(0);
  miner.set_failed_since_unix(0);
  miner.set_proof_success_streak(miner.proof_success_streak() + 1);
  miner.set_last_proof_success_at_unix(now);
  // A negative size cast to unsigned would become huge and wipe out the penalty.
  if (challenge.shard_size() > 0) {
    const auto size = static_cast<uint64_t>(challenge.shard_size());
    const uint64_t penalty = miner.capacity_penalty_bytes();
    // A proven shard works off its own size, down to zero: 15000 less 10000 leaves 5000, and 5000
    // less 10000 leaves 0 where the unsigned difference would wrap round.
    miner.set_capacity_penalty_bytes(penalty > size ? penalty - size : 0);
  }
}

}  // namespace

// A parameter of 0 still asks for one proof. A miner that was never slashed needs only the streak;
// a slashed one must also meet the serving floor.
bool minerProofRecovered(const v1::Miner& miner, const v1::Params& params) {
  const uint64_t need = std::max<uint64_t>(params.degraded_recovery_proofs(), 1);
  if (miner.proof_success_streak() < need) return false;
  return miner.last_slash_at_unix() == 0 || MinerMeetsServingFloor(miner, params);
}

Result<v1::MsgSubmitProofResponse> SubmitProof(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::MsgSubmitProof& msg) {
  const int64_t now = ctx.blockTimeUnix();
  if (!msg.has_proof()) return fail(invalid("proof is required"));
  v1::Proof proof = msg.proof();
  // The empty signer is refused separately, since it would equal an empty miner address in the
  // proof.
  if (msg.signer().empty() || msg.signer() != proof.miner_address()) {
    return fail(invalid("signer must be the proof miner"));
  }
  auto found = keeper.GetChallenge(ctx, proof.challenge_id());
  if (!found) return fail(invalid("challenge not found"));
  v1::Challenge challenge = std::move(*found);
  if (challenge.miner_address() != msg.signer()) {
    return fail(invalid("challenge belongs to another miner"));
  }
  if (challenge.expired()) return fail(invalid("challenge already expired"));
  // An accepted proof also marks its challenge expired, so a repeated submission is normally
  // stopped by the check before this one.
  if (HasProof(keeper, ctx, proof.challenge_id())) {
    return fail(invalid("challenge already answered"));
  }
  // The deadline's own second still counts.
  if (challenge.deadline_unix() > 0 && challenge.deadline_unix() < now) {
    return fail(invalid("challenge deadline passed"));
  }
  if (auto valid = ValidateStorageProof(challenge, proof); !valid) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid proof: {}", valid.error().text()));
  }
  auto miner = keeper.GetMiner(ctx, challenge.miner_address());
  if (!miner) return fail(Error::of(ErrMinerNotFound));

  if (challenge.proof_type() == kProofTypeRetrievalProbe) {
    countRetrievalProof(challenge, *miner);
  } else {
    countStorageProof(challenge, now, *miner);
    // Comes after the count, so the current proof is included: with three proofs needed, a streak
    // of two becomes three and the miner is active again. Other statuses are left alone.
    if (miner->status() == kMinerDegraded) {
      auto params = keeper.GetParams(ctx);
      if (!params) return fail(params.error());
      if (minerProofRecovered(*miner, *params)) miner->set_status(std::string(kMinerActive));
    }
  }
  if (auto w = keeper.SetMiner(ctx, *miner); !w) return fail(w.error());

  // Set from the challenge and the block time, replacing whatever the message carried in these
  // fields.
  proof.set_intent_id(challenge.intent_id());
  proof.set_success(true);
  proof.set_submitted_at_unix(now);
  proof.set_reward("0");
  if (auto w = SetProof(keeper, ctx, proof); !w) return fail(w.error());

  challenge.set_expired(true);
  if (auto w = SetChallenge(keeper, ctx, challenge); !w) return fail(w.error());

  // Zero without a deadline. Otherwise it cannot be negative, as a passed deadline was refused
  // above; an answer in the deadline's own second gives 0.
  const int64_t slack = challenge.deadline_unix() < 1 ? 0 : challenge.deadline_unix() - now;
  ctx.events().emit("korvel.storage.submit_proof",
                    {{"challenge_id", proof.challenge_id()},
                     {"miner", challenge.miner_address()},
                     {"proof_type", challenge.proof_type()},
                     {"reward", "0"},
                     {"deadline_slack_seconds", std::to_string(slack)}});
  v1::MsgSubmitProofResponse resp;
  resp.set_challenge_id(proof.challenge_id());
  resp.set_reward("0");
  resp.set_status("accepted");
  return resp;
}

Result<v1::MsgSubmitProofResponse> SubmitProofAs(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgSubmitProof& msg) {
  return SubmitProof(keeper, ctx, msg);
}

}  // namespace korvel::storage
