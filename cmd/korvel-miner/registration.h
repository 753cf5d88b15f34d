#pragma once
// Registration and stake top-up at start-up: makes sure the chain knows this miner with at least
// the target stake, by registering it, topping its stake up, or leaving it alone.

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "math/int.h"
#include "util/error.h"

namespace korvel::miner {

// target − current when target is greater, else 0.
math::Int stakeTopUpDelta(const math::Int& target, const math::Int& current);

// Reads the miner record and sends MsgRegisterMiner when the chain does not know the miner, when
// it exited, or when its stake is below the target.
Result<void> ensureRegistered(const Context& ctx, Miner& miner);

}  // namespace korvel::miner
