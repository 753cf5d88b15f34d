#pragma once
// Auto-claim: mining rewards vest on chain while proofs are paid from the liquid balance. At
// every interval the task compares the claimable rewards with a minimum and the liquid balance
// with a buffer of proof-transaction fees, and claims when the rewards are worth it and the cash
// runs low. A failure is only logged; proving never waits on it.

#include <chrono>
#include <cstdint>
#include <string>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "math/int.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr auto kDefaultClaimInterval = std::chrono::minutes(5);

struct ClaimSettings {
  bool enabled = true;
  std::chrono::nanoseconds interval{0};
  math::Int minClaim;
  uint64_t gasBuffer = 0;
  uint64_t gas = 0;
};

// gas × price; 0 when either is 0.
math::Int proofTxFeeWei(uint64_t gas, uint64_t price);
math::Int claimFeeWei(uint64_t gas, uint64_t price);
// The liquid balance to keep: proofFee × gasBuffer, or 0 when either is 0.
math::Int claimTargetWei(const ClaimSettings& settings, const math::Int& proofFee);

struct ClaimDecision {
  bool claim = false;
  std::string reason;
};
ClaimDecision shouldClaimNow(const math::Int& claimable, const math::Int& cash,
                             const math::Int& minClaim, const math::Int& target);

// From the chain node when the miner has one, else from the gateway.
Result<math::Int> claimableWei(const Context& ctx, const Miner& miner);
Result<math::Int> liquidBalanceWei(const Context& ctx, const Miner& miner);

// One check, and a claim when it is due.
void autoClaimOnce(const Context& ctx, Miner& miner, const ClaimSettings& settings);

// Returns at once when disabled; else one check now and one per interval until ctx ends.
void autoClaimLoop(const Context& ctx, Miner& miner, const ClaimSettings& settings);

}  // namespace korvel::miner
