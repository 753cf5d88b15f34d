/*
 * Manages the stored document around the challenge generator. Both entry points get a state from
 * openGeneration, which resumes or starts a generation, and pass it to advanceChallengeGen, which
 * works on the copy in memory. The one-shot then clears the document; the step saves it, or clears
 * it once Done. An error from the advance returns before either happens, so the stored document
 * stays as it was.
 */
#include "x/storage/keeper/supervision/epoch_challenges.h"

#include <string>

#include <fmt/format.h>

#include "x/storage/keeper/supervision/challenge_records.h"

namespace korvel::storage {
namespace {

// The one-shot generation's budget: in effect unbounded.
constexpr int64_t kOneShotBudget = int64_t{1} << 30;

// The stored state of epochId, or a new one; nothing when a new one has no target (its
// document is deleted again).
Result<std::optional<ChallengeGenState>> openGeneration(const Keeper& keeper,
                                                        const chain::Context& ctx,
                                                        std::string_view epochId, uint64_t seed) {
  auto stored = getChallengeGen(keeper, ctx);
  if (!stored) return fail(stored.error());
  // A resumed generation goes on from its stored state; the seed argument counts only when a new
  // one is started.
  if (*stored) {
    if ((*stored)->epochId != epochId) {
      return fail(fmt::format("challenge generation for {} is still in flight; cannot start {}",
                              (*stored)->epochId, epochId));
    }
    return stored;
  }
  auto started = startChallengeGen(keeper, ctx, epochId, seed, "", "");
  if (!started) return fail(started.error());
  // Left in place, a document with no target would make the check above refuse other epochs.
  if (started->count <= 0) {
    clearChallengeGen(keeper, ctx);
    return std::optional<ChallengeGenState>{};
  }
  return std::optional<ChallengeGenState>(std::move(*started));
}

}  // namespace

EpochChallengeTotal GenerateEpochChallenges(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view epochId, uint64_t seed) {
  auto opened = openGeneration(keeper, ctx, epochId, seed);
  if (!opened) return {.created = 0, .error = opened.error()};
  // The outer result tells whether opening failed, the inner optional whether there is anything to
  // make. No target is a success with zero created.
  if (!*opened) return {};
  ChallengeGenState& state = **opened;
  ChallengeGenAdvance advanced = advanceChallengeGen(keeper, ctx, state, kOneShotBudget);
  if (advanced.error) return {.created = state.created, .error = std::move(advanced.error)};
  clearChallengeGen(keeper, ctx);
  return {.created = state.created, .error = std::nullopt};
}

ChallengeGenAdvance AdvanceEpochChallenges(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view epochId, uint64_t seed,
                                           int64_t budget) {
  auto opened = openGeneration(keeper, ctx, epochId, seed);
  if (!opened) return {.result = {}, .error = opened.error()};
  // Done has to be true here, or a caller that loops until Done would never stop.
  if (!*opened) return {.result = {.Created = 0, .Examined = 0, .Done = true}, .error = {}};
  ChallengeGenState& state = **opened;
  ChallengeGenAdvance advanced = advanceChallengeGen(keeper, ctx, state, budget);
  if (advanced.error) return advanced;
  if (advanced.result.Done) {
    clearChallengeGen(keeper, ctx);
  } else if (auto saved = setChallengeGen(keeper, ctx, state); !saved) {
    // The counts of this call stay in the result beside the error, so a caller must look at the
    // error first.
    advanced.error = saved.error();
  }
  return advanced;
}

}  // namespace korvel::storage
