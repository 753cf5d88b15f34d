// Collections through the module's Collections and CollectionsQuery services on the chain test
// host, and the drop of a previous owner's records through the neighbour services.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "korvel/storage/v1/collections.pb.h"
#include "util/hex.h"
#include "x/storage/module_fixture.h"

namespace korvel::storage::testing {
namespace {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;

// The first delivered message runs at kT0 + 5, because deliver advances the clock before it makes
// the block.
constexpr int64_t kT0 = kGenesisTime + 10;

// Sets up one funded user who owns three paid intents and a pending one. Messages go through real
// blocks, while the intents are written straight through the keeper.
class CollectionsScenario : public StorageHostTest<ModuleServices> {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(host_.fund(account(0x11),
                           chain::Coins::of(std::string(kDenom),
                                            math::Int::fromString("1000000000000000000").value())));
    write([&](chain::Context& ctx) -> Result<void> {
      for (const char* id : {"intent_x", "intent_y", "intent_z"}) {
        if (auto r = keeper_.SetIntent(ctx, paidIntent(id, user_)); !r) return r;
      }
      // Differs from the paid intents only in id and status, so a refusal can be traced to the
      // status.
      v1::Intent pending = paidIntent("intent_p", user_);
      pending.set_status("pending");
      return keeper_.SetIntent(ctx, pending);
    });
  }
  // Runs one message in a block of its own, five seconds after the last, and notes the height for
  // the id check. EXPECT is used because ASSERT cannot return from a function with a result.
  template <class M>
  TxResult deliver(const M& m) {
    auto b = block(now_ += 5, {Tx::of({account(0x11)}, m)});
    EXPECT_TRUE(b) << b.error().text();
    if (b) lastHeight_ = b->height;
    return b ? b->txs.at(0) : TxResult{};
  }
  std::string appendRecord(const std::string& collection, const std::string& intent,
                           const std::string& parent) {
    v1::MsgAppendRecord m;
    m.set_signer(user_);
    m.set_collection_id(collection);
    m.set_intent_id(intent);
    m.set_parent_record(parent);
    auto r = deliver(m);
    EXPECT_EQ(r.code, 0u) << r.log;
    auto resp = r.response<v1::MsgAppendRecordResponse>(0);
    return resp ? resp->record().record_id() : "";
  }
  // Reads any failed query as a missing record.
  bool recordExists(const std::string& id) {
    v1::QueryRecordRequest req;
    req.set_record_id(id);
    return host_.query("/korvel.storage.v1.CollectionsQuery/Record", chain::marshal(req)).ok();
  }

  int64_t now_ = kT0;
  int64_t lastHeight_ = 0;
  const std::string user_ = bech(0x11);
};

TEST_F(CollectionsScenario, FirstCollectionPendingIntentAndDirectChildrenDrop) {
  v1::MsgCreateCollection create;
  create.set_signer(user_);
  create.set_name("photos");
  auto created = deliver(create);
  ASSERT_EQ(created.code, 0u) << created.log;
  const std::string id =
      created.response<v1::MsgCreateCollectionResponse>(0)->collection().collection_id();
  // The id is the SHA-256 of signer, name, block height and 1 joined by bars. It must be rebuilt
  // before the next deliver, which overwrites lastHeight_.
  const std::string text = user_ + "|photos|" + std::to_string(lastHeight_) + "|1";
  EXPECT_EQ(id, "collection_" + hexEncode(sha256(asBytes(text))));

  v1::MsgAppendRecord pending;
  pending.set_signer(user_);
  pending.set_collection_id(id);
  pending.set_intent_id("intent_p");
  auto refused = deliver(pending);
  EXPECT_EQ(refused.codespace, "storage");
  EXPECT_EQ(refused.code, 1103u);
  EXPECT_THAT(refused.log,
              ::testing::StartsWith("intent must be finalized before indexing, got pending"));

  // The records form a chain: r2 has r1 as parent, and r3 has r2.
  const std::string r1 = appendRecord(id, "intent_x", "");
  const std::string r2 = appendRecord(id, "intent_y", r1);
  const std::string r3 = appendRecord(id, "intent_z", r2);
  uint64_t dropped = 0;
  write([&](chain::Context& ctx) -> Result<void> {
    // Only r1 belongs to intent_x. Its direct child r2 goes with it, which makes two, while the
    // grandchild r3 stays although its parent is gone.
    auto n = services_.DropRecordsForIntent(ctx, "intent_x", user_);
    if (!n) return fail(n.error());
    dropped = *n;
    return {};
  });
  EXPECT_EQ(dropped, 2u);
  EXPECT_FALSE(recordExists(r1));
  EXPECT_FALSE(recordExists(r2));
  EXPECT_TRUE(recordExists(r3));

  // The collection is still listed after losing two of its records.
  v1::QueryUserCollectionsRequest mine;
  mine.set_user(user_);
  auto listed = host_.query<v1::QueryUserCollectionsResponse>(
      "/korvel.storage.v1.CollectionsQuery/UserCollections", mine);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->collections_size(), 1);
  EXPECT_EQ(listed->collections(0).collection_id(), id);
}

}  // namespace
}  // namespace korvel::storage::testing
