/*
 * Deletes one user's records of an intent in steps: gather the user's collection ids, scan those
 * collections for records that carry the intent id, scan them again for direct children, then
 * delete. Both scans only collect copies, and the deletions wait until the walks are over, so no
 * walk runs over records that are being removed.
 */
#include "x/storage/keeper/collections/drop_records.h"

#include <set>
#include <string>
#include <vector>

#include "x/storage/keeper/collections/collection_store.h"

namespace korvel::storage {

Result<uint64_t> DropRecordsForIntent(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view intentId, std::string_view user) {
  // An empty intent id would otherwise match every record of the user that has no intent.
  if (intentId.empty() || user.empty()) return uint64_t{0};
  std::vector<std::string> collections;
  IterateUserCollections(keeper, ctx, user, [&](const v1::DataCollection& c) {
    collections.push_back(c.collection_id());
    return false;
  });

  std::vector<v1::DataRecord> drop;
  std::set<std::string, std::less<>> pointing;
  for (const std::string& id : collections) {
    IterateCollectionRecords(keeper, ctx, id, [&](const v1::DataRecord& r) {
      if (r.intent_id() == intentId) {
        drop.push_back(r);
        pointing.insert(r.record_id());
      }
      return false;
    });
  }
  if (drop.empty()) return uint64_t{0};
  // A second pass is needed because a child can be met before its parent, or lie in another of the
  // user's collections; only now is the set of parent ids complete.
  for (const std::string& id : collections) {
    IterateCollectionRecords(keeper, ctx, id, [&](const v1::DataRecord& r) {
      // A child that itself points at the intent is on the list already.
      if (!r.parent_record().empty() && pointing.contains(r.parent_record()) &&
          !pointing.contains(r.record_id())) {
        drop.push_back(r);
      }
      return false;
    });
  }
  for (const v1::DataRecord& r : drop) DeleteRecord(keeper, ctx, r);
  return static_cast<uint64_t>(drop.size());
}

}  // namespace korvel::storage
