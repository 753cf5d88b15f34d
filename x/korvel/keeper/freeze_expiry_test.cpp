/*
 * Drives freezes through ExpireFreezes and checks when they end, in what order and what is left
 * behind. The tests place freezes with the frozen helper, move the block time with advanceTo, run
 * the expiry and then read back records, intents, reports, the blacklist and the expiry queue.
 * Block time moves only when a test moves it, so expiries can be compared to the second. Two tests
 * make a step fail, one through a storage double and one through a short stake ledger, to pin down
 * which writes stay and that the freeze remains queued.
 */
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "x/korvel/keeper/keeper_fixture.h"
#include "x/korvel/types/errors.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation::testing {
namespace {

class FreezeExpiryTest : public ModerationKeeperTest {
 protected:
  FreezeExpiryTest() { setUpModeration(); }
  int64_t now() { return ctx().blockTimeUnix(); }
  // A freeze taken now on a new intent; answers its expiry.
  int64_t frozen(const std::string& id, int64_t expiry = 0, const std::string& baseline = "") {
    // The intent is stored with its baseline before the freeze, since the freeze records the
    // reason it finds there as the one to put back.
    auto i = liveIntent(id);
    i.set_access_reason(baseline);
    putIntent(i);
    auto r = keeper_.Freeze(ctx(), kOperator, id, "r", expiry);
    EXPECT_TRUE(r) << r.error().text();
    // Answers 0 after a refused freeze, so the failed expectation is reported without reading a
    // result that is not there.
    return r ? r->expires_at_unix() : 0;
  }
};

// The two freezes end one second apart. At t the first is due and the second is not; at t + 1 the
// second follows and gets its own baseline back, which shows that the comparison is inclusive and
// works on whole seconds.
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
  // Closed freezes must leave no queue entry, or later calls would have to read past them.
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
}

TEST_F(FreezeExpiryTest, TwoHundredPerCallEarliestFirst) {
  // Even numbers expire at +10 and odd ones at +11, 125 of each. The ids are padded to three
  // digits so that key order within one second is also number order.
  for (int i = 0; i < 250; ++i) frozen(fmt::format("intent_{:03}", i), now() + 10 + (i % 2));
  advanceTo(now() + 20);
  // The call takes all 125 even intents and the first 75 odd ones, intent_001 to intent_149. The
  // 50 from intent_151 to intent_249 stay active.
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 200);
  EXPECT_EQ(keeper_.ListRecords(ctx(), "active", 1000).size(), 50u);
  // The even intents expire a second earlier and go first.
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_248")->status(), "expired");
  // The highest odd number is last in the queue, so it is still waiting after the first call.
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_249")->status(), "active");
  // The block time has not moved: the remainder is already due and was held back by the cap alone.
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 50);
  EXPECT_EQ(keeper_.ListRecords(ctx(), "expired", 1000).size(), 250u);
}

// Plants four queue entries that no active freeze stands behind, beside one real freeze. All of
// them must go in the same call, while the answer counts the real one alone.
TEST_F(FreezeExpiryTest, StaleEntriesGoUncounted) {
  const int64_t t = frozen("intent_1", now() + 10);
  // No record exists under this id, so the lookup comes back empty.
  kv().set(FreezeExpiryKey(t, "ghost"), Bytes{0x01});
  kv().set(FreezeExpiryKey(t - 1, "intent_1"), Bytes{0x01});  // time differs from the record
  kv().set(Bytes{kFreezeExpiryPrefix, 0x00}, Bytes{0x01});    // too short
  // The record exists, but its action is a block, so a queue entry for it can never be a due
  // freeze.
  putRecord(recordOf("blocked", kActionBlock, kRecordBlocked, 1));
  kv().set(FreezeExpiryKey(t, "blocked"), Bytes{0x01});
  advanceTo(t);
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 1);
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
  // Dropping a stale entry touches the queue and not the record it names.
  EXPECT_EQ(keeper_.GetRecord(ctx(), "blocked")->status(), "blocked");
}

// The storage ran out while the freeze was in force. There is no access left to give back, so the
// intent keeps the freeze reason and the record closes as withdrawn instead of expired.
TEST_F(FreezeExpiryTest, GoneIntentIsWithdrawnAndNotWritten) {
  const int64_t t = frozen("intent_1", now() + 10);
  depositFor(0x31, 10000);
  // A pending report is needed to show that settlement still runs for a gone intent.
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
  // Rejected reports can forfeit their stake, but the end of a freeze by time asks for a refund.
  EXPECT_EQ(reports.at(0).stake_status(), "refunded");
}

// Every form of a gone intent ends its freeze as withdrawn, without writing the intent.
TEST_F(FreezeExpiryTest, EveryGoneFormIsWithdrawn) {
  // A case without a change function takes the branch that removes the intent from the storage
  // module's store.
  struct Case {
    std::string name;
    std::function<void(storage::v1::Intent&)> change;  // none: the intent is removed
  } cases[] = {
      {"terminated", [](auto& i) { i.set_status(std::string(storage::kIntentTerminated)); }},
      {"deleted", [](auto& i) { i.set_storage_status(std::string(storage::kStorageDeleted)); }},
      {"absent", nullptr},
  };
  for (const auto& c : cases) {
    const std::string id = "intent_" + c.name;
    const int64_t t = frozen(id, now() + 10);
    if (c.change) {
      auto i = intent(id);
      c.change(i);
      putIntent(i);
    } else {
      storageKeeper_.store(ctx()).remove(storage::intentKey(id));
    }
    // The clock moves on with each case, and the next freeze is dated from the new time. Earlier
    // cases are closed by then, so the expected count stays 1.
    advanceTo(t);
    // Clears the events emitted by the setup, so that the later take sees those of the expiry
    // alone.
    ctx().events().take();
    EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 1) << c.name;
    EXPECT_EQ(keeper_.GetRecord(ctx(), id)->status(), "withdrawn") << c.name;
    EXPECT_FALSE(keeper_.GetBlacklistEntry(ctx(), id)) << c.name;
    // The removed intent cannot be read back, so its reason is checked in the other two cases
    // alone.
    if (c.change) {
      EXPECT_EQ(intent(id).access_reason(), "governance_freeze") << c.name;
    }
    auto events = ctx().events().take();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].type, "korvel.moderation.withdraw") << c.name;
  }
}

// Stale entries ahead of the due ones are read past without using up the 200 of a block.
TEST_F(FreezeExpiryTest, StaleEntriesDoNotUseUpTheBudget) {
  // The five ghosts at t - 1 come before the 200 freezes at t. If they counted towards the cap,
  // the call would end 195 freezes instead of 200.
  const int64_t t = now() + 10;
  for (int i = 0; i < 200; ++i) frozen(fmt::format("intent_{:03}", i), t);
  for (int i = 0; i < 5; ++i)
    kv().set(FreezeExpiryKey(t - 1, fmt::format("ghost_{}", i)), Bytes{0x01});
  advanceTo(t);
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 200);
  EXPECT_TRUE(keeper_.ListRecords(ctx(), "active", 1000).empty());
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
}

// The cooldown runs from the expiry, not from the start of the freeze, and lasts 604800 seconds,
// which is seven days. The restore near the end is refused because the closed record still has the
// freeze action while the intent no longer carries the freeze reason.
TEST_F(FreezeExpiryTest, CooldownAfterExpiry) {
  const int64_t t = frozen("intent_1", now() + 10);
  advanceTo(t);
  keeper_.ExpireFreezes(ctx());
  // The last second inside the cooldown; the refusal names both the old expiry and the first time
  // allowed.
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
  // The bound is exclusive: at exactly t + 604800 a new freeze is accepted.
  advanceTo(t + 604800);
  EXPECT_TRUE(keeper_.Freeze(ctx(), kOperator, "intent_1", "r", 0));
}

// A storage service that fails its intent write, to show what stays when a step fails.
class FailingWrites final : public StorageKeeper {
 public:
  // Calls other than the intent write go to the real service, so the expiry reads true state up to
  // the step that fails.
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
  // Fails before anything is stored, whatever intent it is given.
  Result<void> SetIntent(const chain::Context&, const storage::v1::Intent&) const override {
    return fail("disk on fire");
  }

 private:
  // Borrowed, not owned: the wrapped service must outlive this object.
  const StorageKeeper& real_;
};

TEST_F(FreezeExpiryTest, FailedIntentWriteIsLoggedAndTheFreezeStays) {
  const int64_t t = frozen("intent_1", now() + 10);
  advanceTo(t);
  FailingWrites failing(storageAdapter_);
  // A second keeper over the same store key, so what it writes or leaves alone can be read through
  // keeper_.
  Keeper k(host_.codec(), moderationKey_, kAuthority, &failing, &bankAdapter_, &multisigAdapter_,
           std::string(kDenom));
  host_.logs().clear();
  // The answer counts the freeze as taken although it was not ended.
  EXPECT_EQ(k.ExpireFreezes(ctx()), 1);
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_1")->status(), "active");
  // The active record and its queue entry remain together, which lets a later call find the freeze
  // again.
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

// Error lines of the log, as (message, intent_id, err).
std::vector<std::tuple<std::string, std::string, std::string>> errorLines(
    const std::vector<chain::LogRecord>& records) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& r : records) {
    if (r.level != chain::LogLevel::Error) continue;
    // A field the record lacks stays an empty string in the tuple.
    std::string intentId, err;
    for (const auto& [k, v] : r.fields) {
      if (k == "intent_id") intentId = v;
      if (k == "err") err = v;
    }
    out.emplace_back(r.message, intentId, err);
  }
  return out;
}

// Builds a stake ledger by hand, with amounts as decimal text, so a test can store balances that
// no deposit or filing would have produced.
v1::ReportDeposit ledger(const std::string& reporter, const math::Int& available,
                         const math::Int& locked) {
  v1::ReportDeposit d;
  d.set_reporter(reporter);
  d.set_available(available.toString());
  d.set_locked(locked.toString());
  return d;
}

// No branch per freeze: a settlement that fails half way keeps the access reason already put
// back and the reports already settled; the hold stays and is taken again in a later block.
TEST_F(FreezeExpiryTest, AFailedSettlementKeepsTheWritesBeforeIt) {
  const int64_t t = frozen("intent_1", now() + 10, "legal_hold");
  // Due one second after intent_1, so both are taken at t + 1 with intent_1 first. It shows that
  // one failed freeze does not stop the next.
  frozen("intent_2", now() + 11);
  // Newest first: 0x31's report settles, then the older one finds its ledger short.
  depositFor(0x31, 10000);
  auto newer = file(0x31, "intent_1");
  ASSERT_TRUE(newer) << newer.error().text();
  // Stored directly, not filed, so no stake was locked for it. The time one second back makes it
  // the older of the two reports.
  putReport(reportOf("rep_older", bech(0x32), "intent_1", now() - 1));
  // Locked is 0 while the report claims a stake of 1000, so settling it would take the ledger
  // below zero and is refused.
  ASSERT_TRUE(keeper_.SetDeposit(ctx(), ledger(bech(0x32), math::Int(), math::Int())));

  advanceTo(t + 1);
  host_.logs().clear();
  // Marks the end of the setup's events; what the expiry emits is sliced off from here.
  const size_t eventsBefore = ctx().events().events().size();
  // Both freezes were taken, though one failed half way.
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 2);

  // The reason was put back before settlement began, and the failure does not undo it.
  EXPECT_EQ(intent("intent_1").access_reason(), "legal_hold");
  auto settled = *keeper_.GetReport(ctx(), newer->report_id());
  EXPECT_EQ(settled.status(), "rejected");
  EXPECT_EQ(settled.stake_status(), "refunded");
  EXPECT_EQ(settled.resolved_at_unix(), t + 1);
  auto d31 = keeper_.GetDeposit(ctx(), bech(0x31)).deposit;
  // The first reporter's whole 10000 is available again, so that refund was complete before the
  // second report failed.
  EXPECT_EQ(d31.available(), kvl(10000).toString());
  EXPECT_EQ(d31.locked(), "0");
  EXPECT_EQ(keeper_.GetReport(ctx(), "rep_older")->status(), "pending");
  // The blacklist entry outlives the failure because it is deleted after settlement, so the intent
  // stays listed while its record is active.
  EXPECT_TRUE(keeper_.GetBlacklistEntry(ctx(), "intent_1"));
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_1")->status(), "active");
  EXPECT_TRUE(kv().has(FreezeExpiryKey(t, "intent_1")));
  using Line = std::tuple<std::string, std::string, std::string>;
  EXPECT_THAT(errorLines(host_.logs().records()),
              ::testing::ElementsAre(Line{"expire freeze: settle reports", "intent_1",
                                          "stake ledger underflow for " + bech(0x32) +
                                              ": locked 0, report 1000000000000000000000"}));
  // The next freeze went on; only it emitted an event.
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_2")->status(), "expired");
  std::vector<chain::Event> emitted(ctx().events().events().begin() + eventsBefore,
                                    ctx().events().events().end());
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].type, "korvel.moderation.expire");
  EXPECT_EQ(*emitted[0].find("intent_id"), "intent_2");

  // A later block, the ledger mended and an outside reason set meanwhile: the intent is left
  // alone and the settled report is not settled again.
  ASSERT_TRUE(keeper_.SetDeposit(ctx(), ledger(bech(0x32), math::Int(), kvl(1000))));
  auto i = intent("intent_1");
  // The intent no longer carries the freeze reason, so the second attempt must skip the write of
  // the baseline. Otherwise legal_hold would replace court_order.
  i.set_access_reason("court_order");
  putIntent(i);
  advanceTo(t + 2);
  host_.logs().clear();
  // One this time, since intent_2 was closed in the earlier call.
  EXPECT_EQ(keeper_.ExpireFreezes(ctx()), 1);
  EXPECT_TRUE(errorLines(host_.logs().records()).empty());
  EXPECT_EQ(intent("intent_1").access_reason(), "court_order");
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_1")->status(), "expired");
  EXPECT_FALSE(keeper_.GetBlacklistEntry(ctx(), "intent_1"));
  EXPECT_EQ(keeper_.GetReport(ctx(), "rep_older")->status(), "rejected");
  // Still the time of the first attempt and not t + 2: settlement passes over a report that is no
  // longer pending.
  EXPECT_EQ(keeper_.GetReport(ctx(), newer->report_id())->resolved_at_unix(), t + 1);
  EXPECT_EQ(keeper_.GetDeposit(ctx(), bech(0x31)).deposit.available(), kvl(10000).toString());
  auto d32 = keeper_.GetDeposit(ctx(), bech(0x32)).deposit;
  // The 1000 locked in the mended ledger moves to available, leaving 0 locked.
  EXPECT_EQ(d32.available(), kvl(1000).toString());
  EXPECT_EQ(d32.locked(), "0");
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
}

}  // namespace
}  // namespace korvel::moderation::testing
