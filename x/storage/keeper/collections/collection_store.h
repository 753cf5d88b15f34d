#pragma once
// Collections and their records in the storage store: the records under 0x0a and 0x0d, the
// user and collection indexes under 0x0f and 0x0e (empty values: presence is the entry), and
// the two id counters. Collections are never deleted, so neither index goes stale.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/collections.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

using CollectionVisit = std::function<bool(const v1::DataCollection&)>;  // true stops
using RecordVisit = std::function<bool(const v1::DataRecord&)>;

Result<void> SetCollection(const Keeper& keeper, const chain::Context& ctx,
                           const v1::DataCollection& collection);
// Absent or undecodable: nothing.
std::optional<v1::DataCollection> GetCollection(const Keeper& keeper, const chain::Context& ctx,
                                                std::string_view collectionId);
// Ascending collection id; index entries whose collection is gone are passed over.
void IterateUserCollections(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view user, const CollectionVisit& fn);
void IterateCollections(const Keeper& keeper, const chain::Context& ctx,
                        const CollectionVisit& fn);

Result<void> SetRecord(const Keeper& keeper, const chain::Context& ctx,
                       const v1::DataRecord& record);
std::optional<v1::DataRecord> GetRecord(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view recordId);
// Takes the stored record so that its collection entry can be found.
void DeleteRecord(const Keeper& keeper, const chain::Context& ctx, const v1::DataRecord& record);
// Ascending record id; entries whose record is gone are passed over.
void IterateCollectionRecords(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view collectionId, const RecordVisit& fn);
void IterateRecords(const Keeper& keeper, const chain::Context& ctx, const RecordVisit& fn);

// "collection_" + hex SHA-256 of "signer|name|height|counter"; each call moves the counter on.
std::string NextCollectionID(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view signer, std::string_view name);
// "record_" + hex SHA-256 of "collection|intent|height|counter".
std::string NextRecordID(const Keeper& keeper, const chain::Context& ctx,
                         std::string_view collectionId, std::string_view intentId);

}  // namespace korvel::storage
