/*
 * Keeps collections and records in a key-value store, each encoded under its own key, with a
 * second, empty-valued entry that ties it to its owner: a user for a collection, a collection for
 * a record. The setters write both entries. Listing by owner walks the index for ids and loads
 * each item through the getter, whereas the full walks decode values directly under the main
 * prefix. New ids come from counters kept in the same store, so taking one is itself a write.
 */
#include "x/storage/keeper/collections/collection_store.h"

#include <fmt/format.h>

#include "chain/store.h"
#include "x/storage/keeper/core/indexed_id.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

// Absent and undecodable bytes both become nothing, so a caller of the getters cannot tell the two
// apart.
template <class Record>
std::optional<Record> decodeAs(const std::optional<Bytes>& raw) {
  Record record;
  if (!raw || !decodeRecord(*raw, record)) return std::nullopt;
  return record;
}

// The ids after prefix + first + 0x00 in key order, until fn returns true.
template <class F>
void walkPairIds(chain::KVStore& store, uint8_t prefix, std::string_view first, F&& fn) {
  // The separator after the first part belongs to the prefix, so walking user "u" does not run
  // into the entries of "uv". What follows it in the key is the whole id.
  const Bytes head = pairKey(prefix, first, "");
  for (auto it = chain::prefixIterator(store, head); it->valid(); it->next()) {
    const BytesView key = it->key();
    const std::string id(key.begin() + static_cast<std::ptrdiff_t>(head.size()), key.end());
    if (fn(id)) return;
  }
}

// Values that fail to decode are skipped and the walk goes on, so one bad entry does not hide
// those after it.
template <class Record, class F>
void walkRecords(chain::KVStore& store, uint8_t prefix, F&& fn) {
  const uint8_t p[] = {prefix};
  for (auto it = chain::prefixIterator(store, p); it->valid(); it->next()) {
    Record record;
    if (decodeRecord(it->value(), record) && fn(record)) return;
  }
}

}  // namespace

Result<void> SetCollection(const Keeper& keeper, const chain::Context& ctx,
                           const v1::DataCollection& collection) {
  // Encoding comes before either write, so a failure leaves both the collection and its index
  // entry as they were.
  auto raw = encodeStored(collection);
  if (!raw) return fail(raw.error());
  chain::KVStore& store = keeper.store(ctx);
  store.set(collectionKey(collection.collection_id()), *raw);
  // The entry is added and not moved. Saving a collection again under the same user rewrites the
  // same key, so updates create no duplicates.
  store.set(userCollectionKey(collection.user(), collection.collection_id()), Bytes{});
  return {};
}

std::optional<v1::DataCollection> GetCollection(const Keeper& keeper, const chain::Context& ctx,
                                                std::string_view collectionId) {
  return decodeAs<v1::DataCollection>(keeper.store(ctx).get(collectionKey(collectionId)));
}

void IterateUserCollections(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view user, const CollectionVisit& fn) {
  walkPairIds(keeper.store(ctx), kUserCollectionPrefix, user, [&](const std::string& id) {
    auto collection = GetCollection(keeper, ctx, id);
    // A missing collection answers false, which means "continue" and not "stop", so the visitor
    // sees only collections that could be loaded.
    return collection ? fn(*collection) : false;
  });
}

void IterateCollections(const Keeper& keeper, const chain::Context& ctx,
                        const CollectionVisit& fn) {
  walkRecords<v1::DataCollection>(keeper.store(ctx), kCollectionPrefix, fn);
}

Result<void> SetRecord(const Keeper& keeper, const chain::Context& ctx,
                       const v1::DataRecord& record) {
  auto raw = encodeStored(record);
  if (!raw) return fail(raw.error());
  chain::KVStore& store = keeper.store(ctx);
  store.set(dataRecordKey(record.record_id()), *raw);
  // The key is built from the record's own collection id. A record saved again must keep that id,
  // since an entry under an earlier one would stay behind.
  store.set(collectionRecordKey(record.collection_id(), record.record_id()), Bytes{});
  return {};
}

std::optional<v1::DataRecord> GetRecord(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view recordId) {
  return decodeAs<v1::DataRecord>(keeper.store(ctx).get(dataRecordKey(recordId)));
}

void DeleteRecord(const Keeper& keeper, const chain::Context& ctx, const v1::DataRecord& record) {
  chain::KVStore& store = keeper.store(ctx);
  // Both keys are computed from the argument, so its record id and collection id must be those
  // that were stored; the other fields play no part.
  store.remove(dataRecordKey(record.record_id()));
  store.remove(collectionRecordKey(record.collection_id(), record.record_id()));
}

void IterateCollectionRecords(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view collectionId, const RecordVisit& fn) {
  walkPairIds(keeper.store(ctx), kCollectionRecordPrefix, collectionId,
              [&](const std::string& id) {
                auto record = GetRecord(keeper, ctx, id);
                return record ? fn(*record) : false;
              });
}

void IterateRecords(const Keeper& keeper, const chain::Context& ctx, const RecordVisit& fn) {
  walkRecords<v1::DataRecord>(keeper.store(ctx), kDataRecordPrefix, fn);
}

std::string NextCollectionID(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view signer, std::string_view name) {
  // The seed holds only signer and name. Equal seeds still give different ids, because the counter
  // moves on with each call.
  return nextIndexedID(keeper.store(ctx), ctx, kCollectionCounterKey, "collection",
                       fmt::format("{}|{}", signer, name));
}

std::string NextRecordID(const Keeper& keeper, const chain::Context& ctx,
                         std::string_view collectionId, std::string_view intentId) {
  // Records count on a key of their own, so creating collections does not shift the numbers used
  // for record ids.
  return nextIndexedID(keeper.store(ctx), ctx, kRecordCounterKey, "record",
                       fmt::format("{}|{}", collectionId, intentId));
}

}  // namespace korvel::storage
