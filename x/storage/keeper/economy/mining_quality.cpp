/*
 * Turns a miner's record into the factors of its distribution weight. qualityScores rates proof,
 * availability and retrieval from 0 to 10000, and the two multiplier functions blend those scores
 * by parameter weights into a value between the minimum and maximum multiplier. The bootstrap
 * functions supply the network-wide rate and the bytes it applies to. Integer division rounds down
 * throughout.
 */
#include "x/storage/keeper/economy/mining_quality.h"

#include <algorithm>

#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/endpoints.h"
#include "x/storage/types/formulas.h"

namespace korvel::storage {
namespace {

constexpr uint64_t kFullScore = 10'000;

// The rate's product of basis points and a 64-bit byte count can exceed 64 bits.
__extension__ using Uint128 = unsigned __int128;

// A maximum below the minimum counts as equal to it, so the span is 0 instead of wrapping around.
uint64_t span(const v1::Params& params) {
  const uint64_t lo = params.min_quality_multiplier_bps();
  return std::max<uint64_t>(params.max_quality_multiplier_bps(), lo) - lo;
}

}  // namespace

uint32_t bootstrapRateBps(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Params& params) {
  const uint64_t sunset = params.boot_sunset_bytes();
  if (params.boot_reward_bps() == 0 || sunset == 0) return 0;
  const uint64_t stored = networkStoredBytes(keeper, ctx, params);
  // Also keeps the subtraction below from wrapping. At 50 of 100 bytes, 5000 × 50 / 100 = 2500.
  if (stored >= sunset) return 0;
  return static_cast<uint32_t>(static_cast<Uint128>(params.boot_reward_bps()) * (sunset - stored) /
                               sunset);
}

// With capacity 1000 and a cap of 800, 300 stored bytes leave 500 free but earn only 300, while
// 600 leave and earn 200.
math::Int bootstrapBytes(const v1::Miner& miner, const v1::Params& params) {
  if (!EndpointUsable(miner.endpoint()) && !PeerReachable(miner)) return math::Int();
  const RewardWeight rw = RewardWeightBytes(miner, params);
  if (!rw.capEnabled || !rw.cap.isPositive()) return math::Int();
  const math::Int c = math::min(math::Int(miner.capacity_bytes()), rw.cap);
  if (rw.weight >= c) return math::Int();
  return math::min(c - rw.weight, rw.weight);
}

QualityScores qualityScores(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                            const v1::Miner& miner) {
  QualityScores s;
  const uint64_t proofs = miner.proof_success() + miner.proof_failure();
  if (proofs != 0) s.proof = miner.proof_success() * kFullScore / proofs;
  auto provider = keeper.GetProvider(ctx, miner.miner_address());
  if (provider && provider->expires_at_unix() >= now) s.availability = kFullScore;
  // Order matters: a suspension overrides any record, judged windows come next, and a bare probe
  // success counts only before the first judgement.
  if (miner.retrieval_suspend_until_unix() > now) {
    s.retrieval = 0;
  } else if (miner.retrieval_judged_windows() != 0) {
    s.retrieval = std::min<uint64_t>(miner.retrieval_quality_bps(), kFullScore);
  } else if (miner.retrieval_probe_success() > 0) {
    s.retrieval = kFullScore;
  }
  return s;
}

uint64_t qualityMultiplierBps(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                              const v1::Miner& miner, const v1::Params& params) {
  const QualityScores s = qualityScores(keeper, ctx, now, miner);
  // Divides by 10000 and not by the sum of the weights, so full scores reach the maximum when the
  // weights add up to 10000.
  const uint64_t composite =
      (s.proof * params.proof_weight_bps() + s.availability * params.availability_weight_bps() +
       s.retrieval * params.retrieval_weight_bps()) /
      kFullScore;
  return params.min_quality_multiplier_bps() + span(params) * composite / kFullScore;
}

uint64_t bootstrapQualityMultiplierBps(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                                       const v1::Miner& miner, const v1::Params& params) {
  const QualityScores s = qualityScores(keeper, ctx, now, miner);
  const uint64_t weights =
      uint64_t{params.proof_weight_bps()} + uint64_t{params.availability_weight_bps()};
  // Avoids dividing by zero when only retrieval carries weight.
  if (weights == 0) return params.min_quality_multiplier_bps();
  const uint64_t composite =
      (s.proof * params.proof_weight_bps() + s.availability * params.availability_weight_bps()) /
      weights;
  return params.min_quality_multiplier_bps() + span(params) * composite / kFullScore;
}

}  // namespace korvel::storage
