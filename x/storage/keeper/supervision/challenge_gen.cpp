/*
 * Generates an epoch's storage challenges in slices that can stop when a budget of miner visits
 * runs out and resume later. startChallengeGen freezes seed, time, limits and total weight in a
 * stored state; advanceChallengeGen then runs weighted draws, a rotation over the miners
 * challenged longest ago, and fill draws for what is still short. Each path picks a miner, lets
 * challengeReceiptFor choose one of its receipts and hands it to commitChallenge, which writes the
 * challenge and updates the counts. The advance changes the state only in memory, so the caller
 * has to save it with setChallengeGen before a later slice can continue from it.
 */
#include "x/storage/keeper/supervision/challenge_gen.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/challenge_gen_json.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/keeper/supervision/challenge_seed.h"
#include "x/storage/keeper/supervision/miner_collection.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::storage {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Stops at the maximum: with b = 5, an a above kMaxU64 - 5 returns kMaxU64. A wrapped sum would
// look like a tiny weight.
uint64_t satAdd(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Document values are trusted only as far as their type: differences wrap instead of
// overflowing.
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// ceil(size / leaf) for positive operands, without overflowing near the top.
int64_t leafCount(int64_t shardSize, int64_t leafSize) {
  // Zero leaves means the receipt cannot be challenged; callers test for it before they take
  // anything modulo the count.
  if (shardSize <= 0 || leafSize <= 0) return 0;
  // 1000 bytes in leaves of 256 give 3 and a remainder, so 4. The remainder is tested separately
  // because adding leafSize - 1 first could overflow.
  return shardSize / leafSize + (shardSize % leafSize != 0 ? 1 : 0);
}

// An absent list counts as nobody picked. The search is linear in the miners picked so far.
bool isPicked(const ChallengeGenState& s, std::string_view miner) {
  return s.picked && std::find(s.picked->begin(), s.picked->end(), miner) != s.picked->end();
}

int64_t pickedCount(const ChallengeGenState& s) {
  return s.picked ? static_cast<int64_t>(s.picked->size()) : 0;
}

int64_t challengesOf(const ChallengeGenState& s, std::string_view miner) {
  if (!s.counts) return 0;
  for (const auto& c : *s.counts) {
    if (c.miner == miner) return c.count;
  }
  return 0;
}

// Forgets the position of a finished draw. The next draw must start at the first miner with a sum
// of 0, or its point would be compared with the previous draw's total.
void clearWalk(ChallengeGenState& s) {
  s.cursor.clear();
  s.cum = 0;
  s.probing = false;
  s.startAddr.clear();
  s.wrapped = false;
}

// One advance in progress: the state, what is left of the budget, and what it may reuse.
struct Run {
  const Keeper& keeper;
  const chain::Context& ctx;
  ChallengeGenState& s;
  int64_t remaining;
  v1::Params walkParams;
  ChallengeReadCache reads;
  MinerRecordCache miners;

  // Only the two fields the state froze at start count; a miner that is not "active" or
  // "degraded", or stores nothing, weighs 0.
  uint64_t weight(const v1::Miner& m) const { return auditCandidateWeight(m, walkParams); }
};

// ended = false means the budget ran out and the same slot goes on in the next slice. ended = true
// with created = false means the slot was walked through without a challenge.
struct SlotOutcome {
  bool ended = false;
  bool created = false;
};

// Finds the miner whose share of the summed weights contains point, then probes onward from it
// until one yields a challenge. With weights 10, 0, 30 and point 25, the sum is 10 after the
// first, the second is skipped, and 25 < 40 selects the third. If that one has no usable receipt,
// later miners are tried, wrapping round once.
Result<SlotOutcome> stepChallengeDraw(Run& run, uint64_t slot, uint64_t point) {
  ChallengeGenState& s = run.s;
  for (;;) {
    // The cursor, sum and probing flags stay in the state, so the next slice picks up behind the
    // last miner visited.
    if (run.remaining <= 0) return SlotOutcome{};
    std::optional<SlotOutcome> outcome;
    std::optional<Error> error;
    // The walk fetches at most the budget left and each miner visited spends one unit.
    const MinerWalkEnd end = walkMinersBounded(
        run.keeper, run.ctx, s.cursor, run.remaining,
        [&](const v1::Miner& m) {
          // Spent before the weight is looked at, so miners of weight 0 also use up budget and a
          // slice stays bounded.
          run.remaining -= 1;
          s.cursor = m.miner_address();
          const uint64_t w = run.weight(m);
          if (w == 0) return false;
          if (!s.probing) {
            s.cum = satAdd(s.cum, w);
            // Strictly greater sums match: with a first weight of 10, points 0 to 9 belong to the
            // first miner and 10 to the next.
            if (point >= s.cum) return false;
            s.probing = true;
            s.startAddr = m.miner_address();
          } else if (s.wrapped && m.miner_address() == s.startAddr) {
            // Back at the miner where probing began after a wrap: the whole circle has been tried.
            outcome = SlotOutcome{.ended = true, .created = false};
            return true;
          }
          auto receipt = challengeReceiptFor(run.keeper, run.ctx, s, slot, m, &run.reads);
          if (!receipt) {
            error = receipt.error();
            return true;
          }
          // Returning false keeps the walk going, so a miner without a receipt passes the slot on
          // to its successor.
          if (!*receipt) return false;
          auto created = commitChallenge(run.keeper, run.ctx, s, slot, **receipt);
          if (!created) {
            error = created.error();
            return true;
          }
          outcome = SlotOutcome{.ended = true, .created = *created};
          return true;
        },
        &run.miners);
    if (error) return fail(*error);
    if (outcome) {
      // Only a finished slot clears the walk; running out of budget must not.
      clearWalk(s);
      return *outcome;
    }
    if (end == MinerWalkEnd::End) {
      // Without probing, the list ended before the sum passed the point, which can happen when
      // weights fell after the total was frozen. With wrapped set, the second pass is over; this
      // also ends the slot if the start miner no longer has weight.
      if (!s.probing || s.wrapped) {
        clearWalk(s);
        return SlotOutcome{.ended = true, .created = false};
      }
      // First end of the list while probing: go on from the first miner, to cover those ahead of
      // the start.
      s.cursor.clear();
      s.wrapped = true;
    }
  }
}

// Whether the rotation made progress (false: the budget ran out mid-scan).
Result<bool> stepChallengeRotation(Run& run) {
  ChallengeGenState& s = run.s;
  // rotated reaching rotation is the signal that this phase is over. It is also set that way when
  // candidates run out, so it is not a count of challenges made.
  if (s.rotated >= s.rotation) return true;
  while (s.rotScanning) {
    if (run.remaining < 1) return false;
    const MinerWalkEnd end = walkMinersBounded(
        run.keeper, run.ctx, s.rotCursor, run.remaining,
        [&](const v1::Miner& m) {
          run.remaining -= 1;
          s.rotCursor = m.miner_address();
          if (run.weight(m) > 0 && !isPicked(s, m.miner_address())) {
            // The list may hold more than the rotation needs, which leaves spares for candidates
            // that turn out to have no receipt: 3 rotation slots and 5 picked miners allow 8
            // entries.
            offerRotation(s, wrapAdd(s.rotation, pickedCount(s)), m);
          }
          return false;
        },
        &run.miners);
    // The scan has to see the whole list before a choice is made, since the miner challenged
    // longest ago may come last.
    if (end != MinerWalkEnd::End) return false;
    s.rotScanning = false;
    if (!s.rotTop || s.rotTop->empty()) {
      s.rotated = s.rotation;
      return true;
    }
  }
  // One candidate per step; the selection spends no budget.
  for (;;) {
    if (!s.rotTop || s.rotNext < 0 || s.rotNext >= static_cast<int64_t>(s.rotTop->size())) {
      s.rotated = s.rotation;
      return true;
    }
    const std::string candidate = (*s.rotTop)[static_cast<size_t>(s.rotNext)].miner;
    // Moved on before the candidate is tried, so a skipped one is not offered again.
    s.rotNext += 1;
    if (isPicked(s, candidate)) continue;
    auto miner = run.keeper.GetMiner(run.ctx, candidate);
    if (!miner) continue;
    // Rotation slots follow the drawn ones: with count 100 and rotation 10, draws use 0 to 89 and
    // rotation starts at 90.
    const uint64_t slot = static_cast<uint64_t>(wrapAdd(s.rotated, wrapSub(s.count, s.rotation)));
    auto receipt = challengeReceiptFor(run.keeper, run.ctx, s, slot, *miner, &run.reads);
    if (!receipt) return fail(receipt.error());
    if (*receipt) {
      auto created = commitChallenge(run.keeper, run.ctx, s, slot, **receipt);
      if (!created) return fail(created.error());
      // A candidate without a challenge leaves rotated alone, so the next candidate gets the same
      // slot number.
      if (*created) s.rotated += 1;
    } else {
      run.ctx.events().emit(
          "korvel.storage.challenge_rotation_skipped",
          {{"miner", candidate}, {"reason", "no_challengeable_receipt"}, {"epoch_id", s.epochId}});
    }
    return true;
  }
}

bool receiptOrder(const v1::MinerReceipt& a, const v1::MinerReceipt& b) {
  return std::forward_as_tuple(a.intent_id(), a.segment_index(), a.shard_index()) <
         std::forward_as_tuple(b.intent_id(), b.segment_index(), b.shard_index());
}

}  // namespace

// No stored state is a success with an empty optional; a record that does not decode is an error.
Result<std::optional<ChallengeGenState>> getChallengeGen(const Keeper& keeper,
                                                         const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(singletonKey(kChallengeGenStateKey));
  if (!raw) return std::optional<ChallengeGenState>{};
  auto state = decodeChallengeGenState(
      std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!state) return fail(state.error());
  return std::optional<ChallengeGenState>(std::move(*state));
}

Result<void> setChallengeGen(const Keeper& keeper, const chain::Context& ctx,
                             const ChallengeGenState& state) {
  keeper.store(ctx).set(singletonKey(kChallengeGenStateKey),
                        asBytes(std::string_view(encodeChallengeGenState(state))));
  return {};
}

// Returns the stored sum if there is one; params matter only when it has to be built. Building
// walks all miners and stores the result for the next call.
uint64_t auditTotalWeight(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Params& params) {
  if (auto total = keeper.aggregate(ctx, kAuditWeightKey)) return *total;
  uint64_t total = 0;
  keeper.IterateMiners(ctx, [&](const v1::Miner& m) {
    total = satAdd(total, auditCandidateWeight(m, params));
    return false;
  });
  keeper.setAggregate(ctx, kAuditWeightKey, total);
  return total;
}

Result<ChallengeGenState> startChallengeGen(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view epochId, uint64_t seed,
                                            std::string_view closedEpochId,
                                            std::string_view distributed) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  ChallengeGenState s;
  s.epochId = std::string(epochId);
  s.seed = seed;
  s.now = ctx.blockTimeUnix();
  s.count = params->epoch_challenges();
  s.rotation = params->challenge_rotation_slots();
  // At least one slot stays with the weighted draws: count 5 with rotation 8 becomes rotation 4.
  if (s.count > 0 && s.rotation >= s.count) s.rotation = s.count - 1;
  if (s.rotation < 0) s.rotation = 0;
  const int64_t recovery = params->degraded_recovery_proofs() == 0
                               ? 1
                               : static_cast<int64_t>(params->degraded_recovery_proofs());
  const int64_t free = params->recovery_free_proofs_per_epoch();
  // How many challenges a degraded miner may get in this generation: the smaller of the two
  // settings, where a free value of 0 sets no limit of its own. With recovery 3, free 2 gives 2,
  // while free 0 or 5 gives 3.
  s.degradedLimit = free == 0 || free >= recovery ? recovery : free;
  // Frozen with the seed, so a slot's point is the same in whichever block the draw continues.
  s.totalWeight = auditTotalWeight(keeper, ctx, *params);
  s.proofDeadlineSeconds = params->proof_deadline_seconds();
  s.capacityBytesPerKvl = params->reward_capacity_bytes_per_kvl();
  s.roll = {std::string(closedEpochId), std::string(distributed)};
  s.phase = 1;
  // Stored before any work is done, so a later block finds the generation even if this one does
  // not advance it.
  if (auto r = setChallengeGen(keeper, ctx, s); !r) return fail(r.error());
  return s;
}

ChallengeGenAdvance advanceChallengeGen(const Keeper& keeper, const chain::Context& ctx,
                                        ChallengeGenState& s, int64_t budget) {
  const int64_t b = budget <= 0 ? kChallengeGenDefaultBudget : budget;
  Run run{keeper, ctx, s, b, {}, {}, {}};
  // Taken from the state, not from the current parameters, so a parameter change halfway through
  // cannot shift the weights.
  run.walkParams.set_proof_deadline_seconds(s.proofDeadlineSeconds);
  run.walkParams.set_reward_capacity_bytes_per_kvl(s.capacityBytesPerKvl);
  const int64_t c0 = s.created;
  ChallengeGenAdvance out;
  auto finish = [&](bool done) {
    // Created and Examined cover this call alone, not the generation so far. They are filled in on
    // failure too.
    out.result = {.Created = wrapSub(s.created, c0), .Examined = b - run.remaining, .Done = done};
    return out;
  };
  auto failWith = [&](Error e) {
    out.error = std::move(e);
    return finish(false);
  };

  for (;;) {
    if (s.count <= 0 || s.created >= s.count) return finish(true);
    // Nobody can be drawn, and the draws below take a remainder by this weight, so zero must not
    // get past here.
    if (s.totalWeight == 0) return finish(true);
    switch (s.phase) {
      case 1: {
        if (s.slot >= wrapSub(s.count, s.rotation)) {
          // The scan fields are reset together, so the rotation starts from the first miner with
          // an empty list.
          s.phase = 2;
          s.rotScanning = true;
          s.rotCursor.clear();
          s.rotTop.reset();
          s.rotNext = 0;
          continue;
        }
        const auto slot = static_cast<uint64_t>(s.slot);
        const uint64_t point = mixSeed(s.seed, slot, "miner") % s.totalWeight;
        auto drawn = stepChallengeDraw(run, slot, point);
        if (!drawn) return failWith(drawn.error());
        // The slot is not advanced here; the next slice computes the same point again and
        // continues the saved walk.
        if (!drawn->ended) return finish(false);
        // A slot counts as used even if it made no challenge. The fill phase makes up the
        // difference.
        s.slot += 1;
        continue;
      }
      case 2: {
        if (s.rotated >= s.rotation) {
          s.phase = 3;
          clearWalk(s);
          continue;
        }
        auto progress = stepChallengeRotation(run);
        if (!progress) return failWith(progress.error());
        if (!*progress) return finish(false);
        continue;
      }
      case 3: {
        // Numbered by challenges made so far, so each success moves on to a new slot. The "fill"
        // label gives other points than the first phase got for the same numbers.
        const auto slot = static_cast<uint64_t>(s.created);
        const uint64_t point = mixSeed(s.seed, slot, "fill") % s.totalWeight;
        auto drawn = stepChallengeDraw(run, slot, point);
        if (!drawn) return failWith(drawn.error());
        if (!drawn->ended) return finish(false);
        // One fill draw without a result ends the generation, even with fewer than count
        // challenges; repeating it would use the same slot and point.
        if (!drawn->created) return finish(true);
        continue;
      }
      // The phase comes from a stored record, so an unexpected value is reported instead of
      // looping.
      default:
        return failWith(
            Error(fmt::format("challenge generation {}: unknown phase {}", s.epochId, s.phase)));
    }
  }
}

// Keeps the list sorted by last challenge time, then address, and no longer than limit. With limit
// 2 and entries at times 5 and 9, an offer at 7 goes between them and the 9 drops out.
void offerRotation(ChallengeGenState& s, int64_t limit, const v1::Miner& miner) {
  if (limit <= 0) return;
  const auto key =
      std::make_tuple(miner.last_challenged_at_unix(), std::string_view(miner.miner_address()));
  std::vector<ChallengeGenPick> empty;
  std::vector<ChallengeGenPick>& top = s.rotTop ? *s.rotTop : empty;
  const auto at = std::find_if(top.begin(), top.end(), [&](const ChallengeGenPick& p) {
    return std::make_tuple(p.lastChallenged, std::string_view(p.miner)) >= key;
  });
  const auto position = static_cast<int64_t>(at - top.begin());
  // The miner sorts behind a full list of earlier ones, so it cannot make the cut.
  if (position >= limit) return;
  top.insert(at, ChallengeGenPick{miner.miner_address(), miner.last_challenged_at_unix()});
  if (static_cast<int64_t>(top.size()) > limit) top.resize(static_cast<size_t>(limit));
  // While the state has no list, the insert above went into the local one; it is moved in now.
  if (!s.rotTop) s.rotTop = std::move(empty);
}

Result<std::vector<v1::MinerReceipt>> challengeableReceipts(const Keeper& keeper,
                                                            const chain::Context& ctx,
                                                            std::string_view miner,
                                                            IntentStandingCache* cache) {
  IntentStandingCache local;
  IntentStandingCache& standings = cache != nullptr ? *cache : local;
  std::vector<v1::MinerReceipt> kept;
  auto walked = keeper.IterateMinerReceipts(ctx, miner, [&](const v1::MinerReceipt& r) {
    // Receipts without a commitment or with no leaves are dropped here, so a receipt chosen later
    // can be turned into a challenge.
    if (r.sector_commitment().empty() || leafCount(r.shard_size(), r.leaf_size()) <= 0) {
      return false;
    }
    auto it = standings.find(r.intent_id());
    if (it == standings.end()) {
      // Looked up once per intent. With a shared cache, other miners' receipts of the same intent
      // reuse the answer.
      it = standings.emplace(r.intent_id(), keeper.intentForRewards(ctx, r.intent_id())).first;
    }
    if (it->second.counts && keeper.receiptCountsForRewardsFromIntent(ctx, it->second.header, r)) {
      kept.push_back(r);
    }
    return false;
  });
  if (!walked) return fail(walked.error());
  // The index walk already yields this order unless an index is negative.
  if (!std::is_sorted(kept.begin(), kept.end(), receiptOrder)) {
    // Receipts are chosen by position, so the order has to be the same wherever this runs.
    std::sort(kept.begin(), kept.end(), receiptOrder);
  }
  return kept;
}

Result<std::optional<v1::MinerReceipt>> challengeReceiptFor(const Keeper& keeper,
                                                            const chain::Context& ctx,
                                                            const ChallengeGenState& state,
                                                            uint64_t slot, const v1::Miner& miner,
                                                            ChallengeReadCache* cache) {
  const std::string& address = miner.miner_address();
  // The limit applies to degraded miners only. With a limit of 2, the third request gets no
  // receipt, and the caller moves on to another miner.
  if (miner.status() == kMinerDegraded && challengesOf(state, address) >= state.degradedLimit) {
    return std::optional<v1::MinerReceipt>{};
  }
  ChallengeReadCache local;
  ChallengeReadCache& reads = cache != nullptr ? *cache : local;
  auto it = reads.receipts.find(address);
  if (it == reads.receipts.end()) {
    auto collected = challengeableReceipts(keeper, ctx, address, &reads.standings);
    if (!collected) return fail(collected.error());
    // Empty lists are cached too, so a miner without receipts is not searched again in the same
    // slice.
    it = reads.receipts.emplace(address, std::move(*collected)).first;
  }
  const std::vector<v1::MinerReceipt>& kept = it->second;
  if (kept.empty()) return std::optional<v1::MinerReceipt>{};
  // Depends on seed, slot and address alone, so the same slot and miner lead to the same receipt
  // while the list is unchanged. The empty list was ruled out above, which keeps the remainder
  // valid.
  const uint64_t at = mixSeed(state.seed, slot, "receipt|" + address) % kept.size();
  return std::optional<v1::MinerReceipt>(kept[at]);
}

std::optional<v1::Challenge> buildEpochChallenge(const ChallengeGenState& state, uint64_t slot,
                                                 const v1::MinerReceipt& r, int64_t blockTime) {
  const int64_t leaves = leafCount(r.shard_size(), r.leaf_size());
  if (leaves <= 0) return std::nullopt;
  v1::Challenge c;
  c.set_challenge_id(epochChallengeId(state.epochId, r, slot));
  c.set_intent_id(r.intent_id());
  c.set_miner_address(r.miner_address());
  c.set_miner_public_key(r.miner_public_key());
  c.set_shard_hash(r.shard_hash());
  c.set_shard_index(r.shard_index());
  c.set_shard_size(r.shard_size());
  c.set_miner_seal(r.miner_seal());
  c.set_leaf_size(r.leaf_size());
  c.set_segment_id(r.segment_index());
  // The batch commit admits only receipts whose commitment is the shard hash up to case.
  c.set_sector_commitment(r.shard_hash());
  // Unsigned addition, so a seed near the top wraps round instead of overflowing.
  c.set_nonce(state.seed + slot);
  c.set_challenge_seed(ChallengeSeedText(state.seed));
  // A generation can span many blocks; a challenge made in a later one still gets the whole
  // proof window from the block that made it.
  c.set_deadline_unix(wrapAdd(std::max(state.now, blockTime), state.proofDeadlineSeconds));
  c.set_epoch_id(state.epochId);
  c.set_reward("0");
  c.set_expired(false);
  c.set_proof_type(std::string(kProofTypeMerklePoR));
  // Has to come after the id and the commitment are set, since it is computed from them.
  c.set_challenge_hash(ChallengeHash(c.challenge_id(), c.sector_commitment()));
  // With 4 leaves this gives an index from 0 to 3. Intent and shard hash are mixed in, so
  // different shards get independent leaves for the same slot.
  const uint64_t leaf =
      mixSeed(state.seed, slot, r.intent_id() + r.shard_hash()) % static_cast<uint64_t>(leaves);
  c.set_leaf_index(static_cast<int32_t>(leaf));
  c.add_leaf_indices(static_cast<int32_t>(leaf));
  c.set_sample_count(1);
  return c;
}

Result<bool> commitChallenge(const Keeper& keeper, const chain::Context& ctx,
                             ChallengeGenState& state, uint64_t slot,
                             const v1::MinerReceipt& receipt) {
  auto challenge = buildEpochChallenge(state, slot, receipt, ctx.blockTimeUnix());
  if (!challenge) return false;
  // A later slot can repeat an earlier slot's id; rewriting the record would reopen a challenge
  // that was already answered, so the first record stands.
  if (!keeper.store(ctx).has(challengeKey(challenge->challenge_id()))) {
    if (auto r = SetChallenge(keeper, ctx, *challenge); !r) return fail(r.error());
  }
  const std::string& miner = receipt.miner_address();
  // Done before the counts below, so an error here leaves the state without this challenge.
  if (auto r = markChallenged(keeper, ctx, state, miner); !r) return fail(r.error());
  if (!state.counts) state.counts.emplace();
  auto entry = std::find_if(state.counts->begin(), state.counts->end(),
                            [&](const ChallengeGenCount& c) { return c.miner == miner; });
  if (entry != state.counts->end()) {
    // challengesOf reads this count to hold degraded miners to their limit.
    entry->count += 1;
  } else {
    state.counts->push_back({miner, 1});
  }
  if (!isPicked(state, miner)) {
    if (!state.picked) state.picked.emplace();
    // Listed once per miner. The rotation scan leaves listed miners out, so its slots go to those
    // not yet challenged in this generation.
    state.picked->push_back(miner);
  }
  // Goes up even when the record already existed. The fill phase takes its slot number from here
  // and would otherwise draw the same slot again.
  state.created += 1;
  return true;
}

Result<void> markChallenged(const Keeper& keeper, const chain::Context& ctx,
                            const ChallengeGenState& state, std::string_view miner) {
  auto record = keeper.GetMiner(ctx, miner);
  // A miner that is gone is no error; the challenge stands without the bookkeeping.
  if (!record) return {};
  // The generation's start time, not the current block's, so miners challenged in different slices
  // get equal times and a later rotation orders them by address.
  record->set_last_challenged_at_unix(state.now);
  record->set_challenges_assigned(record->challenges_assigned() + 1);
  return keeper.SetMiner(ctx, *record);
}

}  // namespace korvel::storage
