/*
 * Moves the chain into its next epoch over several blocks. Each call loads the stored generation
 * state, creates one batch of challenges and either saves the state for the next block or, after
 * the last batch, opens the epoch and deletes the state. The state must therefore exist before the
 * first call.
 */
#include "x/storage/keeper/economy/epoch_roll.h"

#include "x/storage/keeper/supervision/challenge_gen.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/epoch_id.h"

namespace korvel::storage {

Result<void> advanceEpochRoll(const Keeper& keeper, const chain::Context& ctx) {
  auto stored = getChallengeGen(keeper, ctx);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("epoch roll: challenge generation state is missing");
  ChallengeGenState state = std::move(**stored);
  auto step = advanceChallengeGen(keeper, ctx, state, keeper.challengeBatch());
  if (step.error) return fail(*step.error);
  if (step.result.Done) return finishEpochRoll(keeper, ctx, state);
  return setChallengeGen(keeper, ctx, state);
}

Result<void> finishEpochRoll(const Keeper& keeper, const chain::Context& ctx,
                             const ChallengeGenState& state) {
  const uint64_t index = epochIndexFromID(state.epochId);
  // Starts from the stored record so that fields not set below keep their values.
  v1::Epoch epoch = GetEpochState(keeper, ctx);
  epoch.set_epoch_id(state.epochId);
  epoch.set_index(index);
  epoch.set_started_at_unix(ctx.blockTimeUnix());
  if (auto r = SetEpochState(keeper, ctx, epoch); !r) return r;
  clearChallengeGen(keeper, ctx);
  // The chain keeps the challenges of the last 1000 epochs.
  if (index > 1000) {
    // Epoch 1001 prunes epoch 1. Below 1000 the unsigned subtraction would wrap around.
    if (auto r = PruneChallengeEpoch(keeper, ctx, index - 1000); !r) return r;
  }
  ctx.events().emit(
      "korvel.storage.epoch",
      {{"epoch_id", state.epochId},
       {"challenges", std::to_string(state.created)},
       {"retrieval_probes", "0"},
       {"closed_epoch", state.roll.closedEpoch},
       {"closed_distributed_wei", state.roll.distributed.empty() ? "0" : state.roll.distributed}});
  return {};
}

}  // namespace korvel::storage
