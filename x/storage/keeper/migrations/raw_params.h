#pragma once
// The stored parameters record as it is: one-off migrations change the fields they name and write
// it back, never through the normalising read or write, so absent fields stay absent and unknown
// fields stay.

#include <optional>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Nothing when no record is stored; a record that does not decode is the codec's error.
Result<std::optional<v1::Params>> readRawParams(const Keeper& keeper, const chain::Context& ctx);
void writeRawParams(const Keeper& keeper, const chain::Context& ctx, const v1::Params& params);

}  // namespace korvel::storage
