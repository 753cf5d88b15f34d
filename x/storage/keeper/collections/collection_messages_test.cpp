// Creating collections, appending and removing records: checks in order with their texts,
// metadata rules, fees before the message's own event, and the collection's update time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/collections/collection_fixture.h"
#include "x/storage/types/errors.h"

namespace korvel::storage::testing {
namespace {

using ::testing::StartsWith;

// Builds one key and value pair in a single expression, so that a test can add the same key twice
// and watch which value survives.
v1::MetadataEntry entry(const std::string& key, const std::string& value) {
  v1::MetadataEntry e;
  e.set_key(key);
  e.set_value(value);
  return e;
}

// The constructor seeds the intents that the tests append, one for each outcome. intent_a and
// intent_b belong to user_ and can be indexed. intent_p is pending, intent_e has expired storage
// and intent_o belongs to bech(0x12), so each of these three misses one condition for user_ and
// leads to its own refusal. They are stored before a test body runs, so the bodies refer to them
// by id alone.
class CollectionMessagesTest : public CollectionTest {
 protected:
  CollectionMessagesTest() {
    for (const char* id : {"intent_a", "intent_b"}) putIntent(paidIntent(id, user_));
    v1::Intent pending = paidIntent("intent_p", user_);
    pending.set_status("pending");
    putIntent(pending);
    v1::Intent expired = paidIntent("intent_e", user_);
    expired.set_storage_status("expired");
    putIntent(expired);
    putIntent(paidIntent("intent_o", bech(0x12)));
  }
};

TEST_F(CollectionMessagesTest, CreateStoresSortedLastWinsMetadataAfterTheFee) {
  v1::MsgCreateCollection m;
  m.set_signer(user_);
  // 128 bytes is the longest name accepted, the counterpart of the 129-byte refusal in
  // CreateRefusals. Together the two fix the limit from both sides.
  m.set_name(std::string(128, 'n'));
  *m.add_metadata() = entry("z", "1");
  *m.add_metadata() = entry("a", "2");
  *m.add_metadata() = entry("z", "3");
  // Events left over from setup are thrown away here, so what is read after the call comes from
  // this message alone.
  ctx().events().take();
  auto r = CreateCollectionAs(k(), ctx(), m);
  ASSERT_TRUE(r) << r.error().text();
  const auto& c = r->collection();
  // Three entries go in and two come out: the second z replaces the value 1 with 3, and a is
  // stored ahead of z although it was added after the first z.
  ASSERT_EQ(c.metadata_size(), 2);
  EXPECT_EQ(c.metadata(0).key(), "a");
  EXPECT_EQ(c.metadata(1).key(), "z");
  EXPECT_EQ(c.metadata(1).value(), "3");
  EXPECT_EQ(c.user(), user_);
  EXPECT_EQ(c.created_at_unix(), ctx().blockTimeUnix());
  EXPECT_EQ(c.updated_at_unix(), ctx().blockTimeUnix());
  std::vector<chain::Event> events;
  // Events of types outside this prefix are left out, so the count and the positions checked next
  // concern the storage events alone. The fee must come first and the creation second.
  for (auto& e : ctx().events().take()) {
    if (e.type.starts_with("korvel.storage.")) events.push_back(std::move(e));
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "korvel.storage.service_fee");
  EXPECT_EQ(events[1].type, "korvel.storage.create_collection");
  EXPECT_EQ(events[1].attributes, (std::vector<chain::Attribute>{
                                      {"collection_id", c.collection_id()}, {"user", user_}}));
  EXPECT_EQ(GetCollection(k(), ctx(), c.collection_id())->name(), m.name());
}

TEST_F(CollectionMessagesTest, CreateRefusals) {
  struct Case {
    const char* name;
    std::function<void(v1::MsgCreateCollection&)> edit;
    // Only the start of the text is compared. The signer and fee cases stop at the colon, so the
    // underlying cause that follows is left open, while the length cases fix both the measured
    // size and the limit.
    std::string text;
  } cases[] = {
      {"bad signer", [](auto& m) { m.set_signer("nobody"); }, "invalid signer: "},
      {"no name", [](auto& m) { m.set_name(""); }, "collection name is required"},
      {"long name", [](auto& m) { m.set_name(std::string(129, 'n')); },
       "collection name is 129 bytes, limit 128"},
      {"long description", [](auto& m) { m.set_description(std::string(4097, 'd')); },
       "collection description is 4097 bytes, limit 4096"},
      {"33 keys",
       [](auto& m) {
         // The keys k0 to k32 are all different, so folding duplicates cannot bring the 33 entries
         // down to the limit of 32.
         for (int i = 0; i < 33; ++i) *m.add_metadata() = entry("k" + std::to_string(i), "v");
       },
       "metadata has 33 entries, limit 32"},
      {"long value", [](auto& m) { *m.add_metadata() = entry("k", std::string(513, 'v')); },
       "metadata value is 513 bytes, limit 512"},
      {"unfunded", [](auto& m) { m.set_signer(bech(0x13)); }, "service fee: "},
  };
  // Each round starts from a message that would pass and changes one part of it, so a refusal can
  // be traced to that change. The name in the failure output tells which row broke.
  for (const Case& c : cases) {
    v1::MsgCreateCollection m;
    m.set_signer(user_);
    m.set_name("docs");
    c.edit(m);
    auto r = CreateCollectionAs(k(), ctx(), m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), StartsWith(c.text)) << c.name;
  }
  // 32 distinct keys after duplicates fold together pass.
  v1::MsgCreateCollection folded;
  folded.set_signer(user_);
  folded.set_name("docs");
  // Forty entries use the keys k0 to k31, with k0 to k7 given twice. The message passes only if
  // the limit is applied after folding, since 40 raw entries would exceed 32.
  for (int i = 0; i < 40; ++i) *folded.add_metadata() = entry("k" + std::to_string(i % 32), "v");
  EXPECT_TRUE(CreateCollectionAs(k(), ctx(), folded));
}

TEST_F(CollectionMessagesTest, AppendRefusalsInOrder) {
  const auto c = create("docs");
  const auto other = create("theirs", bech(0x12));
  // This record is what the last row collides with. That row leaves the message unedited, so it
  // repeats the same intent, kind, key and parent.
  const auto r1 = append(c.collection_id(), "intent_a");
  struct Case {
    const char* name;
    std::function<void(v1::MsgAppendRecord&)> edit;
    // The registered error is checked apart from the text, because callers can tell refusals apart
    // by code even when the wording in front of it changes.
    const RegisteredError* code;
    std::string text;
  } cases[] = {
      {"no collection", [](auto& m) { m.set_collection_id(""); }, &ErrInvalidRequest,
       "collection is required"},
      {"no intent", [](auto& m) { m.set_intent_id(""); }, &ErrInvalidRequest,
       "intent is required"},
      {"unknown collection", [](auto& m) { m.set_collection_id("collection_x"); },
       &ErrCollectionNotFound, "collection collection_x"},
      {"unknown intent", [](auto& m) { m.set_intent_id("intent_x"); }, &ErrIntentNotFound,
       "intent intent_x"},
      {"another user's intent", [](auto& m) { m.set_intent_id("intent_o"); }, &ErrInvalidRequest,
       "intent user mismatch"},
      {"pending", [](auto& m) { m.set_intent_id("intent_p"); }, &ErrInvalidIntentState,
       "intent must be finalized before indexing, got pending"},
      {"expired storage", [](auto& m) { m.set_intent_id("intent_e"); }, &ErrInvalidIntentState,
       "intent storage is expired, only active storage can be indexed"},
      {"long kind", [](auto& m) { m.set_kind(std::string(65, 'k')); }, &ErrInvalidRequest,
       "record kind is 65 bytes, limit 64"},
      {"unknown parent", [](auto& m) { m.set_parent_record("record_x"); }, &ErrRecordNotFound,
       "parent record record_x"},
      {"same intent, kind, key and parent", [](auto&) {}, &ErrInvalidRequest,
       "intent intent_a is already in collection " + c.collection_id()},
  };
  for (const Case& cs : cases) {
    // A fresh message is built for each row, so one edit cannot leak into the next. Apart from the
    // unedited last row, each edit touches a single field.
    auto m = appendMsg(c.collection_id(), "intent_a");
    cs.edit(m);
    auto r = AppendRecordAs(k(), ctx(), m);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_TRUE(r.error().is(*cs.code)) << cs.name << ": " << r.error().text();
    EXPECT_THAT(r.error().text(), StartsWith(cs.text)) << cs.name;
  }
  // The intent belongs to the signer and only the collection is someone else's, so this reaches
  // the check on the collection's owner and not the one on the intent's.
  auto foreign = appendMsg(other.collection_id(), "intent_a");
  EXPECT_THAT(AppendRecordAs(k(), ctx(), foreign).error().text(),
              StartsWith("collection user mismatch"));
  // The same intent under another key is a second record.
  const auto r2 = append(c.collection_id(), "intent_a", "", "other-key");
  EXPECT_NE(r2.record_id(), r1.record_id());
  EXPECT_EQ(r2.deal_id(), "intent_a");
  EXPECT_EQ(r2.file_root(), "root-intent_a");
}

TEST_F(CollectionMessagesTest, AParentMustBeInTheSameCollection) {
  const auto a = create("a");
  const auto b = create("b");
  const auto inB = append(b.collection_id(), "intent_a");
  // Both collections and both intents belong to user_, so the ownership checks pass and the
  // parent's collection is the one thing left to refuse.
  auto m = appendMsg(a.collection_id(), "intent_b", inB.record_id());
  EXPECT_THAT(AppendRecordAs(k(), ctx(), m).error().text(),
              StartsWith("parent record belongs to another collection"));
}

// Owning one collection does not let its owner remove another collection's records, another
// user's included.
TEST_F(CollectionMessagesTest, ARecordOfAnotherCollectionIsNotRemoved) {
  const auto mine = create("mine");
  const auto theirs = create("theirs", bech(0x12));
  auto put = appendMsg(theirs.collection_id(), "intent_o");
  // The record has to be appended by the owner of both the collection and intent_o, so the default
  // signer is replaced.
  put.set_signer(bech(0x12));
  auto appended = AppendRecordAs(k(), ctx(), put);
  ASSERT_TRUE(appended) << appended.error().text();
  const v1::DataRecord victim = appended->record();
  v1::MsgRemoveRecord m;
  m.set_signer(user_);
  // The message names a collection that the signer does own together with a record from elsewhere.
  // Checking the collection's owner alone would let it through; the record's own collection id
  // must be compared too.
  m.set_collection_id(mine.collection_id());
  m.set_record_id(victim.record_id());
  auto refused = RemoveRecordAs(k(), ctx(), m);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrInvalidRequest));
  EXPECT_EQ(refused.error().text(), "record " + victim.record_id() + " belongs to collection " +
                                        theirs.collection_id() + ": invalid request");
  // A refusal must leave the record in place, so the store is read again after the error has been
  // checked.
  EXPECT_TRUE(GetRecord(k(), ctx(), victim.record_id()));
}

TEST_F(CollectionMessagesTest, RemoveChildrenFirstAndEachRemovalMovesTheCollection) {
  const auto c = create("docs");
  const auto parent = append(c.collection_id(), "intent_a");
  const auto child = append(c.collection_id(), "intent_b", parent.record_id());
  // Time moves past the creation time, so an update time of +100 can only come from the removal
  // and not from creating or appending.
  advanceTo(kGenesisTime + 100);
  auto removeMsg = [&](const std::string& id) {
    v1::MsgRemoveRecord m;
    m.set_signer(user_);
    m.set_collection_id(c.collection_id());
    m.set_record_id(id);
    return m;
  };
  // The parent is tried first while its child still exists. The refusal names the child, which
  // tells the caller what has to be removed before trying again.
  auto refused = RemoveRecordAs(k(), ctx(), removeMsg(parent.record_id()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "record " + parent.record_id() + " has child record " + child.record_id() +
                ", remove the children first: invalid request");
  // Clears the events of the creation, the appends and the refused attempt, so the single event
  // counted below belongs to the child's removal.
  ctx().events().take();
  ASSERT_TRUE(RemoveRecordAs(k(), ctx(), removeMsg(child.record_id())));
  auto events = ctx().events().take();
  ASSERT_EQ(events.size(), 1u);  // no fee
  EXPECT_EQ(events[0].attributes,
            (std::vector<chain::Attribute>{{"collection_id", c.collection_id()},
                                           {"record_id", child.record_id()},
                                           {"intent_id", "intent_b"}}));
  EXPECT_EQ(GetCollection(k(), ctx(), c.collection_id())->updated_at_unix(), kGenesisTime + 100);
  advanceTo(kGenesisTime + 200);
  // The same message that was refused before now succeeds, because the child is gone. The later
  // block time shows that this second removal moves the collection again.
  ASSERT_TRUE(RemoveRecordAs(k(), ctx(), removeMsg(parent.record_id())));
  EXPECT_EQ(GetCollection(k(), ctx(), c.collection_id())->updated_at_unix(), kGenesisTime + 200);
  // Removing the same record twice is an error and not a silent success.
  EXPECT_THAT(RemoveRecordAs(k(), ctx(), removeMsg(parent.record_id())).error().text(),
              StartsWith("record " + parent.record_id()));
}

}  // namespace
}  // namespace korvel::storage::testing
