#pragma once
// After a permanent deal's 30 paid years its miners are paid out of the pooled permanent fund,
// one subsidy window at a time, each worth the miners' share of a deal of that length, streamed
// through ordinary release tranches. The queue of due windows and its end-block sweep.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Windows paid per deal and sweep; further due windows are given up.
inline constexpr int kMaxSubsidyWindowsPerSweep = 12;

// Files a permanent deal (no policy duration, no expiry) for its first window at time + 30
// years; nothing for any other deal.
void ArmPermanentSubsidy(const Keeper& keeper, const chain::Context& ctx, const v1::Intent& intent,
                         int64_t time);

// The end-block step: pays the due windows of at most max_permanent_subsidies_per_block deals.
Result<void> SweepPermanentSubsidies(const Keeper& keeper, const chain::Context& ctx, int64_t now);

// Pays one window [start, start + length) as far as the fund reaches and stores the intent.
Result<void> payPermanentSubsidyWindow(const Keeper& keeper, const chain::Context& ctx,
                                       v1::Intent& intent, int64_t start, int64_t length,
                                       const v1::Params& params);

void emitPermanentSubsidy(const chain::Context& ctx, const v1::Intent& intent, int64_t start,
                          int64_t end, const math::Int& gross, const math::Int& minersShare,
                          const math::Int& paid);

}  // namespace korvel::storage
