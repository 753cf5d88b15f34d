/*
 * Draws an epoch's one-leaf retrieval challenges by walking receipt ordinals from a seeded start.
 * AdvanceRetrievalProbeGen loads or starts the state, passes it to advanceProbeGen for a bounded
 * number of attempts and stores it again, so the cursor carries over between blocks;
 * GenerateRetrievalProbes runs the same loop on a state it never stores. In the loop,
 * probeableReceipt filters the ordinal, buildProbe fills the challenge, and the miner's probe
 * count is then raised, which the filter reads back on later attempts.
 */
#include "x/storage/keeper/supervision/retrieval_probes.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "chain/collections/errors.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/keeper/supervision/challenge_seed.h"
#include "x/storage/keeper/supervision/retrieval_judging.h"
#include "x/storage/keeper/supervision/retrieval_targets.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/shard_merkle.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::storage {

namespace {

// 2^30 attempts, so that a one-shot run ends at its count or attempts limit, not at the budget,
// while attempts stay below this number.
constexpr int64_t kProbeOneShotBudget = int64_t{1} << 30;

int64_t receiptLeaves(const v1::MinerReceipt& r) {
  return leafCountOf(r.shard_size(), r.leaf_size());
}

// The id depends only on these five values, so a rerun for the same epoch yields the same ids. The
// shard index is not hashed; the cursor, which differs for each attempt of a run, keeps two shards
// of one segment apart.
std::string probeId(const ProbeGenState& s, const v1::MinerReceipt& r, uint64_t cursor) {
  const std::string text = fmt::format("{}|{}|{}|{}|{}", s.epochId, r.intent_id(),
                                       r.miner_address(), r.segment_index(), cursor);
  return std::string(kRetrievalProbePrefix) + HashBytes(std::string_view(text)).substr(0, 16);
}

v1::Challenge buildProbe(const ProbeGenState& s, const v1::MinerReceipt& r, uint64_t cursor,
                         uint64_t leaf, int64_t deadline) {
  v1::Challenge c;
  c.set_challenge_id(probeId(s, r, cursor));
  c.set_intent_id(r.intent_id());
  c.set_miner_address(r.miner_address());
  c.set_shard_hash(r.shard_hash());
  c.set_miner_public_key(r.miner_public_key());
  c.set_shard_size(r.shard_size());
  c.set_sector_commitment(r.sector_commitment());
  c.set_miner_seal(r.miner_seal());
  c.set_leaf_size(r.leaf_size());
  c.set_segment_id(r.segment_index());
  c.set_shard_index(r.shard_index());
  // Unsigned addition, so a seed near 2^64 wraps instead of failing.
  c.set_nonce(s.seed + cursor);
  c.set_challenge_seed(ChallengeSeedText(s.seed));
  c.set_deadline_unix(deadline);
  c.set_epoch_id(s.epochId);
  c.set_reward("0");
  c.set_expired(false);
  c.set_proof_type(std::string(kProofTypeRetrievalProbe));
  // Reads the id and the commitment back from the challenge, so both must be set before this line.
  c.set_challenge_hash(ChallengeHash(c.challenge_id(), c.sector_commitment()));
  c.set_leaf_index(static_cast<int32_t>(leaf));
  c.add_leaf_indices(static_cast<int32_t>(leaf));
  c.set_sample_count(1);
  return c;
}

// The receipt at the ordinal when a probe may be drawn on it: nothing to skip the attempt.
Result<std::optional<v1::MinerReceipt>> probeableReceipt(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::Params& params,
                                                         const ProbeGenState& s, uint64_t ordinal,
                                                         int64_t now) {
  auto slot = keeper.indexes().receiptsByOrdinal.get(ctx, ordinal);
  if (!slot) {
    // An ordinal without an entry only costs the attempt; another index error stops the whole
    // advance.
    if (slot.error().is(chain::collections::ErrNotFound)) return std::nullopt;
    return fail(slot.error());
  }
  auto r = keeper.getReceiptFromKey(ctx, *slot);
  if (!r || r->sector_commitment().empty() || r->shard_size() <= 0) return std::nullopt;
  if (!keeper.receiptCountsForRewards(ctx, *r)) return std::nullopt;
  auto miner = keeper.GetMiner(ctx, r->miner_address());
  // A suspension that ends exactly now no longer blocks the miner, because only a later time does.
  if (!miner || miner->status() != kMinerActive || miner->stored_bytes() == 0 ||
      miner->retrieval_suspend_until_unix() > now) {
    return std::nullopt;
  }
  // The stored count belongs to the epoch recorded beside it. A miner with 1000 probes counted in
  // epoch 3 therefore starts epoch 4 at 0, with no reset pass needed.
  const uint64_t probesThisEpoch =
      miner->retrieval_probe_epoch() == s.epochIndex ? miner->retrieval_epoch_probes() : 0;
  if (probesThisEpoch >= params.retrieval_probes_per_miner_epoch()) return std::nullopt;
  // advanceProbeGen takes a remainder by the leaf count, so a receipt with zero leaves must be
  // dropped here.
  if (r->leaf_size() < 1 || receiptLeaves(*r) < 1) return std::nullopt;
  return r;
}

}  // namespace

Result<std::optional<ProbeGenState>> getProbeGen(const Keeper& keeper, const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(Bytes{kProbeGenStateKey});
  if (!raw) return std::optional<ProbeGenState>();
  auto state = decodeProbeGenState(toString(*raw));
  if (!state) return fail(state.error());
  return std::optional<ProbeGenState>(std::move(*state));
}

Result<void> setProbeGen(const Keeper& keeper, const chain::Context& ctx,
                         const ProbeGenState& state) {
  keeper.store(ctx).set(Bytes{kProbeGenStateKey}, asBytes(encodeProbeGenState(state)));
  return {};
}

Result<ProbeGenState> startProbeGen(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view epochId, uint64_t epochIndex, uint64_t seed) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  ProbeGenState s;
  s.epochId = std::string(epochId);
  s.epochIndex = epochIndex;
  s.seed = seed;
  auto total = keeper.indexes().receiptSequence.peek(ctx);
  if (!total) return fail(total.error());
  // The total is fixed for the whole epoch. Receipts added later are not drawn, and the modulus
  // that maps cursors to ordinals stays the same from block to block.
  s.total = *total;
  const uint64_t count = std::min<uint64_t>(s.total, params->retrieval_probes_per_epoch());
  s.count = static_cast<int64_t>(count);
  // Up to eight attempts per wanted probe leave room for ineligible receipts, and the cap at total
  // holds the walk to one lap of the ordinals. With 1000 ordinals and a limit of 20 probes, count
  // is 20 and attempts 160; with 100 ordinals, attempts is 100.
  s.attempts = static_cast<int64_t>(std::min<uint64_t>(s.total, 8 * count));
  return s;
}

Result<ProbeGenResult> advanceProbeGen(const Keeper& keeper, const chain::Context& ctx,
                                       ProbeGenState& s, int64_t budget) {
  if (budget <= 0) budget = kProbeGenDefaultBudget;
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const int64_t now = ctx.blockTimeUnix();
  ProbeGenResult out;
  while (s.cursor < s.attempts && s.created < s.count && out.Examined < budget) {
    const uint64_t c = static_cast<uint64_t>(s.cursor);
    // The cursor moves before the checks, so a skipped ordinal is used up and not tried again in
    // the next block.
    s.cursor += 1;
    out.Examined += 1;
    // A state from startProbeGen has no attempts when total is 0 and does not get here; for a
    // decoded document this keeps the remainder below defined.
    if (s.total == 0) break;
    // With seed 7 and total 5, cursors 0 to 4 visit ordinals 2, 3, 4, 0 and 1.
    const uint64_t ordinal = (s.seed + c) % s.total;
    auto receipt = probeableReceipt(keeper, ctx, *params, s, ordinal, now);
    if (!receipt) return fail(receipt.error());
    if (!*receipt) continue;
    const v1::MinerReceipt& r = **receipt;
    // The leaf is derived from the seed, the cursor and the receipt alone, so a repeated run picks
    // the same leaf. The remainder keeps it below the leaf count.
    const uint64_t leaf = mixSeed(s.seed, c, "rp|" + r.intent_id() + "|" + r.shard_hash()) %
                          static_cast<uint64_t>(receiptLeaves(r));
    v1::Challenge probe =
        buildProbe(s, r, c, leaf, now + params->retrieval_probe_deadline_seconds());
    if (auto w = SetChallenge(keeper, ctx, probe); !w) return fail(w.error());
    // Must run for each probe made: the per-miner cap in probeableReceipt compares against this
    // count on the following attempts.
    if (auto w = recordRetrievalProbeAssigned(keeper, ctx, r.miner_address(), s.epochIndex); !w) {
      return fail(w.error());
    }
    s.created += 1;
    out.Created += 1;
  }
  out.Done = s.finished();
  return out;
}

Result<ProbeGenResult> AdvanceRetrievalProbeGen(const Keeper& keeper, const chain::Context& ctx,
                                                std::string_view epochId, uint64_t epochIndex,
                                                uint64_t seed, int64_t budget) {
  auto stored = getProbeGen(keeper, ctx);
  if (!stored) return fail(stored.error());
  ProbeGenState state;
  // Only the index decides whether the stored state is kept; for a running epoch the epochId
  // argument is ignored along with the seed.
  if (!*stored || (*stored)->epochIndex != epochIndex) {
    auto started = startProbeGen(keeper, ctx, epochId, epochIndex, seed);
    if (!started) return fail(started.error());
    state = std::move(*started);
    if (state.count == 0) {
      // Storing the empty state marks the epoch as started, so receipts that arrive later in it do
      // not start a new draw.
      if (auto w = setProbeGen(keeper, ctx, state); !w) return fail(w.error());
      return ProbeGenResult{0, 0, true};
    }
  } else {
    state = std::move(**stored);
    // Returns before any write, so later blocks of a finished epoch leave the store untouched.
    if (state.finished()) return ProbeGenResult{0, 0, true};
  }
  auto result = advanceProbeGen(keeper, ctx, state, budget);
  if (!result) return result;
  // Saves the moved cursor; without this the next block would walk the same ordinals again.
  if (auto w = setProbeGen(keeper, ctx, state); !w) return fail(w.error());
  return result;
}

Result<void> sweepRetrievalProbeGen(const Keeper& keeper, const chain::Context& ctx) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const v1::Epoch open = GetEpochState(keeper, ctx);
  if (open.index() == 0) return {};
  // The block seed counts only in the call that starts the epoch's draw; in later blocks it is
  // passed and dropped.
  auto r = AdvanceRetrievalProbeGen(keeper, ctx, open.epoch_id(), open.index(), BlockSeed(ctx),
                                    params->retrieval_probe_budget_per_block());
  if (!r) return fail(r.error());
  return {};
}

Result<int64_t> GenerateRetrievalProbes(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view epochId, uint64_t epochIndex,
                                        uint64_t seed) {
  auto state = startProbeGen(keeper, ctx, epochId, epochIndex, seed);
  if (!state) return fail(state.error());
  if (state->count == 0) return int64_t{0};
  auto r = advanceProbeGen(keeper, ctx, *state, kProbeOneShotBudget);
  if (!r) return fail(r.error());
  return state->created;
}

}  // namespace korvel::storage
