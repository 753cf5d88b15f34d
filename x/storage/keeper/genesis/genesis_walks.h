#pragma once
// Whole-store walks the export needs: proofs, provider records and vesting buckets, each in
// key order, passing over values that do not decode.

#include <cstdint>
#include <functional>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

void IterateProofs(const Keeper& keeper, const chain::Context& ctx,
                   const Keeper::Visit<v1::Proof>& fn);
void IterateProviders(const Keeper& keeper, const chain::Context& ctx,
                      const Keeper::Visit<v1::StorageProviderRecord>& fn);

// Miner address, then day; true stops.
using BucketVisit = std::function<bool(std::string_view miner, uint64_t day, const Amount& total,
                                       const Amount& released)>;
void IterateMiningRewardBuckets(const Keeper& keeper, const chain::Context& ctx,
                                const BucketVisit& fn);

}  // namespace korvel::storage
