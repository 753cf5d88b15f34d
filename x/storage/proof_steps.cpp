/*
 * Hands each proof step to the namespace function of the same name, adding the keeper this object
 * refers to. Nothing is checked or changed on the way, so a failed Result reaches the caller as
 * the step returned it.
 */
#include "x/storage/proof_steps.h"

#include "x/storage/keeper/supervision/challenge_expiry.h"
#include "x/storage/keeper/supervision/challenge_gen.h"
#include "x/storage/keeper/supervision/retrieval_probes.h"

namespace korvel::storage {

Result<ChallengeGenState> ModuleProofSteps::startChallengeGen(const chain::Context& ctx,
                                                              std::string_view epochId,
                                                              uint64_t seed,
                                                              std::string_view closedEpochId,
                                                              std::string_view distributed) {
  // The storage:: prefix is needed: inside the class the bare name finds this member, which takes
  // no keeper.
  return storage::startChallengeGen(keeper_, ctx, epochId, seed, closedEpochId, distributed);
}

Result<void> ModuleProofSteps::expireChallenge(const chain::Context& ctx,
                                               const v1::Challenge& challenge) {
  return storage::expireChallenge(keeper_, ctx, challenge);
}

Result<void> ModuleProofSteps::sweepRetrievalProbeGen(const chain::Context& ctx) {
  return storage::sweepRetrievalProbeGen(keeper_, ctx);
}

}  // namespace korvel::storage
