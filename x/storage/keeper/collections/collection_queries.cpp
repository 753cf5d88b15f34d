/*
 * Answers read requests from the collection store and writes nothing. Each Query function first
 * refuses an empty id, then loads what was asked for and moves it into the response, turning an
 * absent collection or record into a not-found error. The two list functions do the gathering:
 * they walk a store index in id order, copy out the matches and sort them by creation time. They
 * do not check that the owner or collection exists, so an unknown one gives an empty list, and
 * QueryCollectionRecords therefore loads the collection before listing.
 */
#include "x/storage/keeper/collections/collection_queries.h"

#include <algorithm>

#include "chain/errors.h"
#include "x/storage/keeper/collections/collection_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// The conditions are joined by "and", and an empty string or a time of zero or less switches its
// condition off. Both time bounds are exclusive: with after 200 a record made at 200 is dropped
// and one at 201 stays, and with before 200 the one at 200 is dropped as well.
bool passes(const v1::DataRecord& r, const v1::CollectionFilter& f) {
  if (!f.kind().empty() && r.kind() != f.kind()) return false;
  if (!f.key().empty() && r.key() != f.key()) return false;
  if (!f.parent_record().empty() && r.parent_record() != f.parent_record()) return false;
  if (f.after_unix() > 0 && r.created_at_unix() <= f.after_unix()) return false;
  return f.before_unix() <= 0 || r.created_at_unix() < f.before_unix();
}

// Shared by the two queries that need an existing collection, so both give the same error for an
// empty id and for an unknown one. The empty id is caught before the store is read.
Result<v1::DataCollection> requiredCollection(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view id) {
  if (id.empty()) return fail(chain::wrap(ErrInvalidRequest, "collection is required"));
  auto collection = GetCollection(keeper, ctx, id);
  if (!collection) return fail(chain::wrapf(ErrCollectionNotFound, "collection {}", id));
  return std::move(*collection);
}

}  // namespace

std::vector<v1::DataCollection> listUserCollections(const Keeper& keeper,
                                                    const chain::Context& ctx,
                                                    std::string_view user) {
  std::vector<v1::DataCollection> out;
  IterateUserCollections(keeper, ctx, user, [&](const v1::DataCollection& c) {
    out.push_back(c);
    // Returning false keeps the walk going; true would end it after the first collection.
    return false;
  });
  // The index yields ids in ascending order, so newest first needs a sort. Equal times fall back
  // to the id, which makes the order complete and the answer repeatable, since std::sort does not
  // keep equal elements in place.
  std::sort(out.begin(), out.end(), [](const v1::DataCollection& a, const v1::DataCollection& b) {
    if (a.created_at_unix() != b.created_at_unix()) return a.created_at_unix() > b.created_at_unix();
    return a.collection_id() < b.collection_id();
  });
  return out;
}

std::vector<v1::DataRecord> listCollectionRecords(const Keeper& keeper, const chain::Context& ctx,
                                                  std::string_view collectionId,
                                                  const v1::CollectionFilter& filter) {
  std::vector<v1::DataRecord> kept;
  size_t met = 0;
  // The cap is silent: the answer does not say that records were left unread.
  IterateCollectionRecords(keeper, ctx, collectionId, [&](const v1::DataRecord& r) {
    // The count covers records read, whether or not they pass the filter. The walk goes by record
    // id, so the cap keeps the first 2000 ids and not the oldest or newest records; meeting number
    // 2001 ends it.
    if (++met > kCollectionRecordScanCap) return true;
    if (passes(r, filter)) kept.push_back(r);
    return false;
  });
  std::sort(kept.begin(), kept.end(), [](const v1::DataRecord& a, const v1::DataRecord& b) {
    if (a.created_at_unix() != b.created_at_unix()) return a.created_at_unix() < b.created_at_unix();
    return a.record_id() < b.record_id();
  });
  // Reversing after the sort also turns the ties around: records r_3 and r_4 with equal times come
  // out as r_4, r_3.
  if (filter.reverse()) std::reverse(kept.begin(), kept.end());
  if (filter.offset() > 0) {
    const auto offset = static_cast<size_t>(filter.offset());
    // An offset at or past the end gives an empty page. This has to come before the erase, whose
    // end position would otherwise lie beyond the vector.
    if (offset >= kept.size()) return {};
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // The limit applies to what the offset left over. Zero or a negative number means no limit, and
  // the size comparison makes sure that resize only shrinks and never adds blank records.
  if (filter.limit() > 0 && static_cast<size_t>(filter.limit()) < kept.size()) {
    kept.resize(static_cast<size_t>(filter.limit()));
  }
  return kept;
}

Result<v1::QueryCollectionResponse> QueryCollection(const Keeper& keeper,
                                                    const chain::Context& ctx,
                                                    const v1::QueryCollectionRequest& req) {
  auto collection = requiredCollection(keeper, ctx, req.collection_id());
  if (!collection) return fail(collection.error());
  v1::QueryCollectionResponse resp;
  *resp.mutable_collection() = std::move(*collection);
  return resp;
}

Result<v1::QueryUserCollectionsResponse> QueryUserCollections(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryUserCollectionsRequest& req) {
  if (req.user().empty()) return fail(chain::wrap(ErrInvalidRequest, "user is required"));
  v1::QueryUserCollectionsResponse resp;
  resp.set_user(req.user());
  for (auto& c : listUserCollections(keeper, ctx, req.user())) {
    *resp.add_collections() = std::move(c);
  }
  return resp;
}

Result<v1::QueryCollectionRecordsResponse> QueryCollectionRecords(
    const Keeper& keeper, const chain::Context& ctx, const v1::QueryCollectionRecordsRequest& req) {
  auto collection = requiredCollection(keeper, ctx, req.collection_id());
  if (!collection) return fail(collection.error());
  v1::QueryCollectionRecordsResponse resp;
  *resp.mutable_collection() = std::move(*collection);
  // The filter is echoed only if the request carried one. Without it, req.filter() below yields
  // the protobuf default, whose empty fields let each record pass.
  if (req.has_filter()) *resp.mutable_filter() = req.filter();
  for (auto& r : listCollectionRecords(keeper, ctx, req.collection_id(), req.filter())) {
    *resp.add_records() = std::move(r);
  }
  return resp;
}

Result<v1::QueryRecordResponse> QueryRecord(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::QueryRecordRequest& req) {
  if (req.record_id().empty()) return fail(chain::wrap(ErrInvalidRequest, "record is required"));
  auto record = GetRecord(keeper, ctx, req.record_id());
  if (!record) return fail(chain::wrapf(ErrRecordNotFound, "record {}", req.record_id()));
  v1::QueryRecordResponse resp;
  *resp.mutable_record() = std::move(*record);
  return resp;
}

}  // namespace korvel::storage
