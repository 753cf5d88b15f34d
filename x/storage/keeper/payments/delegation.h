#pragma once
// Legacy stake delegation: storage messages that delegate to a validator and take stake back
// through the staking module's own messages, reporting the rewards that the staking module paid
// on the way. The staking module's delegation is the only state.

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// 1000 KVL in wei; delegations only.
math::Int MinLegacyDelegation();

Result<v1::MsgLegacyDelegateStakeResponse> LegacyDelegateStakeAs(
    const Keeper& keeper, chain::Context& ctx, const v1::MsgLegacyDelegateStake& msg);
Result<v1::MsgLegacyUndelegateStakeResponse> LegacyUndelegateStakeAs(
    const Keeper& keeper, chain::Context& ctx, const v1::MsgLegacyUndelegateStake& msg);

}  // namespace korvel::storage
