#pragma once
// The miners' used and stored byte totals recounted from imported receipts: every receipt adds
// to used, a shard reference that counts for rewards adds to stored once.

#include "chain/context.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<void> recomputeMinerByteAggregates(
    const Keeper& keeper, const chain::Context& ctx,
    const google::protobuf::RepeatedPtrField<v1::MinerReceipt>& receipts);

}  // namespace korvel::storage
