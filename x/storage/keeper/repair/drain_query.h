#pragma once
// What still keeps a miner from leaving: its byte totals, its drain's state and progress, the
// escrow a drain still needs, the deals that tie it down, and the blockers. Read-only; the two
// deal scans share one budget of 5000 records.

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr uint32_t kExitStatusScanBudget = 5000;

Result<v1::QueryMinerExitStatusResponse> QueryMinerExitStatus(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryMinerExitStatusRequest& req);

}  // namespace korvel::storage
