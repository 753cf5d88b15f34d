// The collection store: layout with its empty index values, ids from the shared counters, and
// the drop of a previous owner's records.

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "util/hex.h"
#include "x/storage/keeper/collections/collection_fixture.h"
#include "x/storage/keeper/collections/drop_records.h"

namespace korvel::storage::testing {
namespace {

// Computes the expected digest from plain text, so the id test spells out the hashed string in
// full.
std::string sha256Hex(std::string_view text) { return hexEncode(sha256(asBytes(text))); }

v1::DataRecord record(const std::string& id, const std::string& collection,
                      const std::string& intent, const std::string& parent = "") {
  v1::DataRecord r;
  r.set_record_id(id);
  r.set_collection_id(collection);
  r.set_intent_id(intent);
  r.set_parent_record(parent);
  return r;
}

// The helpers store bare collections and records without messages, fees or ownership checks, which
// lets a test build states such as a child in a different collection from its parent.
class CollectionStoreTest : public KeeperTest {
 protected:
  void collection(const std::string& id, const std::string& user) {
    v1::DataCollection c;
    c.set_collection_id(id);
    c.set_user(user);
    ASSERT_TRUE(SetCollection(k(), ctx(), c));
  }
  void put(const v1::DataRecord& r) { ASSERT_TRUE(SetRecord(k(), ctx(), r)); }
  bool has(const std::string& id) { return GetRecord(k(), ctx(), id).has_value(); }
};

TEST_F(CollectionStoreTest, IndexEntriesAreEmptyValuesThatReadAsPresent) {
  collection("c1", "u");
  put(record("r1", "c1", "i1"));
  auto user = kv().get(userCollectionKey("u", "c1"));
  auto rec = kv().get(collectionRecordKey("c1", "r1"));
  // An empty value must still read as present. If the store treated the two alike, an index entry
  // could not be told from a missing one, so presence and emptiness are checked separately.
  ASSERT_TRUE(user.has_value());
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(user->empty());
  EXPECT_TRUE(rec->empty());
  std::vector<std::string> seen;
  IterateUserCollections(k(), ctx(), "u", [&](const v1::DataCollection& c) {
    seen.push_back(c.collection_id());
    return false;
  });
  IterateCollectionRecords(k(), ctx(), "c1", [&](const v1::DataRecord& r) {
    seen.push_back(r.record_id());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"c1", "r1"}));
  // The record is rebuilt here and not loaded. That is enough, because deletion uses only its id
  // and its collection id, and both entries must be gone afterwards.
  DeleteRecord(k(), ctx(), record("r1", "c1", "i1"));
  EXPECT_FALSE(kv().has(dataRecordKey("r1")));
  EXPECT_FALSE(kv().has(collectionRecordKey("c1", "r1")));
}

TEST_F(CollectionStoreTest, IndexEntriesWithoutRecordsArePassedOver) {
  collection("c1", "u");
  collection("c2", "u");
  // Removing only the main entry leaves c1 in the user's index, a state that the store's own
  // functions do not produce. The walk must pass over it and still reach c2.
  kv().remove(collectionKey("c1"));
  std::vector<std::string> seen;
  IterateUserCollections(k(), ctx(), "u", [&](const v1::DataCollection& c) {
    seen.push_back(c.collection_id());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"c2"}));
  // A user whose name extends another's is not walked with it.
  collection("c3", "uv");
  seen.clear();
  IterateUserCollections(k(), ctx(), "u", [&](const v1::DataCollection& c) {
    seen.push_back(c.collection_id());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"c2"}));
}

TEST_F(CollectionStoreTest, IdsHashSeedHeightAndTheSharedCounter) {
  const std::string h = std::to_string(ctx().height());
  const std::string first = NextCollectionID(k(), ctx(), "alice", "docs");
  EXPECT_EQ(first, "collection_" + sha256Hex("alice|docs|" + h + "|1"));
  // Same signer, name and height as before, so only the counter can make this id differ.
  EXPECT_NE(NextCollectionID(k(), ctx(), "alice", "docs"), first);
  // Two ids have been taken, and the counter is stored as eight bytes with the most significant
  // first. The record id that follows still hashes 1, which shows that its counter is separate.
  EXPECT_EQ(kv().get(singletonKey(kCollectionCounterKey)), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(NextRecordID(k(), ctx(), "c1", "i1"), "record_" + sha256Hex("c1|i1|" + h + "|1"));
}

TEST_F(CollectionStoreTest, DropTakesDirectChildrenOnly) {
  collection("c1", "u");
  collection("c2", "u");
  collection("c9", "other");
  // r1, r2 and r3 form a chain of parents, and only r1 carries the intent X. Dropping X takes r1
  // and its child r2 but stops before r3, whose parent r2 was not itself a match.
  put(record("r1", "c1", "X"));
  put(record("r2", "c1", "Y", "r1"));
  put(record("r3", "c1", "Z", "r2"));
  put(record("r4", "c2", "X", "r1"));  // pointing at X and a child of r1: counted once
  put(record("r5", "c2", "Y"));
  put(record("r6", "c9", "X"));  // another user's
  auto n = DropRecordsForIntent(k(), ctx(), "X", "u");
  ASSERT_TRUE(n) << n.error().text();
  // r1, r2 and r4 make three. Counting r4 once for its intent and again for its parent would give
  // four.
  EXPECT_EQ(*n, 3u);
  for (const char* gone : {"r1", "r2", "r4"}) EXPECT_FALSE(has(gone)) << gone;
  for (const char* kept : {"r3", "r5", "r6"}) EXPECT_TRUE(has(kept)) << kept;
  EXPECT_EQ(GetRecord(k(), ctx(), "r3")->parent_record(), "r2");  // dangling
}

// The four calls cover an intent without records, a user without collections, an empty intent and
// an empty user. Each succeeds with zero, and the comparison of the whole dump shows that not even
// a rewrite with other bytes took place.
TEST_F(CollectionStoreTest, NothingToDropWritesNothing) {
  collection("c1", "u");
  put(record("r1", "c1", "Y"));
  const auto before = dump();
  EXPECT_EQ(DropRecordsForIntent(k(), ctx(), "X", "u").value(), 0u);
  EXPECT_EQ(DropRecordsForIntent(k(), ctx(), "Y", "nobody").value(), 0u);
  EXPECT_EQ(DropRecordsForIntent(k(), ctx(), "", "u").value(), 0u);
  EXPECT_EQ(DropRecordsForIntent(k(), ctx(), "Y", "").value(), 0u);
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace korvel::storage::testing
