#pragma once
// Gateway-signed reports that a miner did not deliver a shard. Each accepted report raises the
// miner's delivery-failure count, and at the threshold suspends it from new placement for a
// while. Reports are rate-limited per clock hour for the whole network (counter under 0x69).

#include <cstdint>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr int64_t kDeliveryReportMaxAgeSeconds = 3600;
inline constexpr int64_t kDeliveryReportFutureSkewSeconds = 300;

// Every check the handler makes before it writes, in its order; changes nothing, so the host
// may screen a report before it accepts the transaction.
Result<void> CheckDeliveryReportAdmissible(const Keeper& keeper, const chain::Context& ctx,
                                           const v1::MsgReportDeliveryFailure& msg);

// Counts the report against the miner, bumps this hour's counter, prunes older hours and emits
// "korvel.storage.report_delivery_failure".
Result<v1::MsgReportDeliveryFailureResponse> ReportDeliveryFailure(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgReportDeliveryFailure& msg);

// Reports accepted in the hour (block time / 3600); absent or malformed counts as 0.
uint32_t deliveryReportsInHour(const Keeper& keeper, const chain::Context& ctx, uint64_t hour);

}  // namespace korvel::storage
