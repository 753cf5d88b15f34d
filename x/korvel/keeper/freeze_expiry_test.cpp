#include <gtest/gtest.h>

#include "x/korvel/keeper/keeper_fixture.h"
#include "x/korvel/types/errors.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation::testing {
namespace {

class FreezeExpiryTest : public ModerationKeeperTest {
 protected:
  FreezeExpiryTest() { setUpModeration(); }
  int64_t now() { return ctx().blockTimeUnix(); }
  // A freeze taken now on a new intent; answers its expiry.
  int64_t frozen(const std::string& id, int64_t expiry = 0,
                 const std::string& baseline = "") {
    auto i = liveIntent(id);
    i.set_access_reason(baseline);
    putIntent(i);
    auto r = keeper_.Freeze(ctx(), kOperator, id, "r", expiry);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->expires_at_unix() : 0;
  }
};

TEST_F(FreezeExpiryTest, DueAtTheSecondNotBefore) {
  const int64_t t = frozen("intent_1", now() + 100);
  frozen("intent_2", now() + 101, "legal_hold");
  advanceTo(t);
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 1);
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_1")->status(), "expired");
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_2")->status(), "active");
  EXPECT_EQ(intent("intent_1").access_reason(), "");
  EXPECT_FALSE(keeper_.GetBlacklistEntry(ctx(), "intent_1"));
  advanceTo(t + 1);
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 1);
  EXPECT_EQ(intent("intent_2").access_reason(), "legal_hold");
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
}

TEST_F(FreezeExpiryTest, TwoHundredPerCallEarliestFirst) {
  for (int i = 0; i < 250; ++i) frozen(fmt::format("intent_{:03}", i), now() + 10 + (i % 2));
  advanceTo(now() + 20);
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 200);
  EXPECT_EQ(keeper_.ListRecords(ctx(), "active", 1000).size(), 50u);
  // The even intents expire a second earlier and go first.
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_248")->status(), "expired");
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_249")->status(), "active");
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 50);
  EXPECT_EQ(keeper_.ListRecords(ctx(), "expired", 1000).size(), 250u);
}

TEST_F(FreezeExpiryTest, StaleEntriesGoUncounted) {
  const int64_t t = frozen("intent_1", now() + 10);
  kv().set(FreezeExpiryKey(t, "ghost"), Bytes{0x01});
  kv().set(FreezeExpiryKey(t - 1, "intent_1"), Bytes{0x01});  // time differs from the record
  kv().set(Bytes{kFreezeExpiryPrefix, 0x00}, Bytes{0x01});       // too short
  putRecord(recordOf("blocked", kActionBlock, kRecordBlocked, 1));
  kv().set(FreezeExpiryKey(t, "blocked"), Bytes{0x01});
  advanceTo(t);
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 1);
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
  EXPECT_EQ(keeper_.GetRecord(ctx(), "blocked")->status(), "blocked");
}

TEST_F(FreezeExpiryTest, GoneIntentIsWithdrawnAndNotWritten) {
  const int64_t t = frozen("intent_1", now() + 10);
  depositFor(0x31, 10000);
  ASSERT_TRUE(file(0x31, "intent_1"));
  auto i = intent("intent_1");
  i.set_storage_status(std::string(storage::kStorageExpired));
  putIntent(i);
  advanceTo(t);
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 1);
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_1")->status(), "withdrawn");
  EXPECT_EQ(intent("intent_1").access_reason(), "governance_freeze");
  auto reports = keeper_.ReportsByIntent(ctx(), "intent_1", 0);
  EXPECT_EQ(reports.at(0).status(), "rejected");
  EXPECT_EQ(reports.at(0).stake_status(), "refunded");
}

TEST_F(FreezeExpiryTest, CooldownAfterExpiry) {
  const int64_t t = frozen("intent_1", now() + 10);
  advanceTo(t);
  keeper_.ExpireFreezes(ctx());
  advanceTo(t + 604800 - 1);
  auto r = keeper_.Freeze(ctx(), kOperator, "intent_1", "r", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain::resultCodeOf(r.error()).code, 1415u);
  EXPECT_EQ(r.error().text(),
            fmt::format("intent intent_1 was frozen until unix {}; a new freeze must wait out the "
                        "cooldown (unix {}) - a longer takedown is a committee decision: intent "
                        "is in the post-freeze cooldown",
                        t, t + 604800));
  // A restore after the expiry finds another hold in force.
  EXPECT_TRUE(keeper_.Restore(ctx(), committee_, "intent_1", "", true).error().is(ErrHoldMismatch));
  advanceTo(t + 604800);
  EXPECT_TRUE(keeper_.Freeze(ctx(), kOperator, "intent_1", "r", 0));
}

// A storage service that fails its intent write, to show what stays when a step fails.
class FailingWrites final : public StorageKeeper {
 public:
  explicit FailingWrites(const StorageKeeper& real) : real_(real) {}
  Result<void> DeleteIntentForGovernance(const chain::Context& ctx,
                                         std::string_view id) const override {
    return real_.DeleteIntentForGovernance(ctx, id);
  }
  std::optional<storage::v1::Intent> GetIntent(const chain::Context& ctx,
                                               std::string_view id) const override {
    return real_.GetIntent(ctx, id);
  }
  Result<void> IterateIntentReceipts(
      const chain::Context& ctx, std::string_view id,
      const std::function<bool(const storage::v1::MinerReceipt&)>& fn) const override {
    return real_.IterateIntentReceipts(ctx, id, fn);
  }
  Result<void> SetIntent(const chain::Context&, const storage::v1::Intent&) const override {
    return fail("disk on fire");
  }

 private:
  const StorageKeeper& real_;
};

TEST_F(FreezeExpiryTest, FailedIntentWriteIsLoggedAndTheFreezeStays) {
  const int64_t t = frozen("intent_1", now() + 10);
  advanceTo(t);
  FailingWrites failing(storageAdapter_);
  Keeper k(host_.codec(), moderationKey_, kAuthority, &failing, &bankAdapter_, &multisigAdapter_,
           std::string(kDenom));
  host_.logs().clear();
  EXPECT_EQ(k.ExpireFreezes(ctx()), 1);
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_1")->status(), "active");
  EXPECT_TRUE(kv().has(FreezeExpiryKey(t, "intent_1")));
  auto logs = host_.logs().records();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().message, "expire freeze: restore access reason");
  EXPECT_EQ(logs.back().level, chain::LogLevel::Error);
  EXPECT_THAT(logs.back().fields,
              ::testing::Contains(std::pair<std::string, std::string>{"intent_id", "intent_1"}));
  EXPECT_THAT(logs.back().fields,
              ::testing::Contains(std::pair<std::string, std::string>{"err", "disk on fire"}));
}

}  // namespace
}  // namespace korvel::moderation::testing
