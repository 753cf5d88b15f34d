#pragma once
// Closing a challenge left unanswered: a retrieval probe counts as a miss; a storage challenge
// counts as a proof failure unless its shard moved away or left the rewarded set, and a failure
// run that outlasts the degrade window slashes the stake and degrades the miner.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The module authority closes a challenge on demand, whatever its deadline.
Result<v1::MsgExpireChallengeResponse> ExpireChallenge(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgExpireChallenge& msg);
// The exported twin the host calls; the same handler.
Result<v1::MsgExpireChallengeResponse> ExpireChallengeAs(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgExpireChallenge& msg);

// The expiry rule, also run by the overdue-challenge sweep; a closed challenge is left alone.
Result<void> expireChallenge(const Keeper& keeper, const chain::Context& ctx,
                             const v1::Challenge& challenge);

// Books a share of the stake to the compensation pool, unless the rate is 0 or the cooldown
// holds; the amount taken. On an error nothing is taken. The caller stores the miner.
Result<math::Int> slashMinerForProofFailure(const Keeper& keeper, const chain::Context& ctx,
                                            v1::Miner& miner, int64_t now,
                                            const v1::Params& params);

}  // namespace korvel::storage
