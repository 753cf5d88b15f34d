#pragma once
// One-off fills of parameters added after a chain started: the stored record gets the current
// values itself (the normalising read only shows them).

#include <cstdint>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// cancellation_fee_bps from its earlier 100 to target, at most voluntary_cancellation_fee_bps.
// Marker 0x4b.
Result<void> MigrateCancellationFeeV1(const Keeper& keeper, const chain::Context& ctx,
                                      uint32_t targetBps);
// The four drain parameters; no marker (the fields are the test).
Result<bool> MigrateMinerDrainParamsV1(const Keeper& keeper, const chain::Context& ctx);
// The three delivery-failure parameters. Marker 0x6a.
Result<bool> MigrateMinerDeliveryHealthV1(const Keeper& keeper, const chain::Context& ctx);
// The two retrieval-probe scale parameters; no marker.
Result<bool> MigrateRetrievalProbeScaleV1(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
