/*
 * Declares the read side of collections in two layers. The list functions return plain vectors and
 * treat an unknown user or collection as empty, while the Query functions wrap them, or a single
 * lookup, in responses and report empty or unknown ids as errors.
 */
#pragma once
// The CollectionsQuery service: one collection, a user's collections newest first, a
// collection's records through a filter (at most 2000 considered, silently), one record.

#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/collections.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Counts records read before filtering, so a narrow filter can return nothing even though a match
// exists beyond the cap.
inline constexpr size_t kCollectionRecordScanCap = 2000;

std::vector<v1::DataCollection> listUserCollections(const Keeper& keeper,
                                                    const chain::Context& ctx,
                                                    std::string_view user);
// The steps run in a fixed order: filter, sort oldest first, reverse if asked, skip the offset,
// then cut to the limit.
std::vector<v1::DataRecord> listCollectionRecords(const Keeper& keeper, const chain::Context& ctx,
                                                  std::string_view collectionId,
                                                  const v1::CollectionFilter& filter);

Result<v1::QueryCollectionResponse> QueryCollection(const Keeper& keeper,
                                                    const chain::Context& ctx,
                                                    const v1::QueryCollectionRequest& req);
Result<v1::QueryUserCollectionsResponse> QueryUserCollections(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryUserCollectionsRequest& req);
Result<v1::QueryCollectionRecordsResponse> QueryCollectionRecords(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryCollectionRecordsRequest& req);
Result<v1::QueryRecordResponse> QueryRecord(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::QueryRecordRequest& req);

}  // namespace korvel::storage
