#pragma once
// The miners' share of a paid deal, booked on the intent as release tranches of one share per
// miner and streamed into their vesting window by window (one window per epoch) at every epoch
// close, through the deal release queue. Until released it counts as pending release in the
// reward pools and on each miner.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The release window: epoch_interval_seconds, or 60 when not above zero.
Result<int64_t> dealReleaseEpochSeconds(const Keeper& keeper, const chain::Context& ctx);

math::Int trancheRemaining(const v1::DealReleaseTranche& tranche);
math::Int deferredMinerFeeRemaining(const v1::Intent& intent);

// Books the positive shares as one tranche over [start, end] and files the deal for release at
// start + one window; the caller stores the intent. What was booked.
Result<math::Int> deferMinerFee(const Keeper& keeper, const chain::Context& ctx, v1::Intent& intent,
                                int64_t start, int64_t end,
                                const std::map<std::string, math::Int>& shares);

// The epoch close's release of the due deals, at most max_deal_releases_per_epoch of them.
Result<math::Int> releaseDeferredMinerFees(const Keeper& keeper, const chain::Context& ctx,
                                           int64_t now);

struct ReleaseDue {
  math::Int amount;
  std::string reason;  // "ok" or why the share gets nothing now
};
ReleaseDue dealReleaseGate(const Keeper& keeper, const chain::Context& ctx,
                           const v1::Intent& intent, const v1::DealReleaseTranche& tranche,
                           const v1::DealReleaseShare& share, int64_t windowIndex,
                           int64_t windowCount, int64_t now);

// Moves a positive amount out of the pending release into the miner's vesting.
Result<void> movePendingReleaseToVesting(const Keeper& keeper, const chain::Context& ctx,
                                         std::string_view miner, const math::Int& amount);

// Changes a miner's own pending release, clamped at zero; nothing for a miner without a record.
Result<void> adjustMinerPendingRelease(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view miner, const math::Int& change);

}  // namespace korvel::storage
