#pragma once
// The module's own proof steps behind the end-block: challenge generation at an epoch close,
// the expiry of overdue challenges and the retrieval probe draw.

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/services.h"

namespace korvel::storage {

// Holds the host's keeper by reference: the expiry reaches the repair services through it, and
// they are wired after this object is made.
class ModuleProofSteps final : public ProofSteps {
 public:
  explicit ModuleProofSteps(const Keeper& keeper) : keeper_(keeper) {}

  Result<ChallengeGenState> startChallengeGen(const chain::Context& ctx, std::string_view epochId,
                                              uint64_t seed, std::string_view closedEpochId,
                                              std::string_view distributed) override;
  Result<void> expireChallenge(const chain::Context& ctx, const v1::Challenge& challenge) override;
  Result<void> sweepRetrievalProbeGen(const chain::Context& ctx) override;

 private:
  const Keeper& keeper_;
};

}  // namespace korvel::storage
