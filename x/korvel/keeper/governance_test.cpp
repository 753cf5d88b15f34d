/*
 * Checks the committee's two powers, deleting an intent for good and lifting a hold, together with
 * their effect on access reasons, records, the blacklist and reporters' stakes. The tests build a
 * hold with Freeze or Block, call Delete or Restore, and compare the stored intent and record with
 * what was there before. Refusals are compared by code or full text, since the order of the checks
 * decides which one a caller sees.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "x/korvel/keeper/keeper_fixture.h"
#include "x/korvel/types/errors.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation::testing {
namespace {

class GovernanceTest : public ModerationKeeperTest {
 protected:
  GovernanceTest() {
    setUpModeration();
    putIntent(liveIntent("intent_1"));
  }
  // Acts as the configured committee with an empty reason hash, which a restore accepts and a
  // delete does not.
  Result<v1::ModerationRecord> restore(const std::string& id, bool refund = true) {
    return keeper_.Restore(ctx(), committee_, id, "", refund);
  }
};

TEST_F(GovernanceTest, DeleteTerminatesAndCannotBeRestored) {
  // The receipt has to exist before the delete, because its hash is copied into the record at that
  // moment.
  putReceipt("intent_1", 0, 0, "h1", "c1");
  auto d = keeper_.Delete(ctx(), committee_, "intent_1", "reason");
  ASSERT_TRUE(d) << d.error().text();
  auto i = intent("intent_1");
  EXPECT_EQ(i.status(), "terminated");
  EXPECT_EQ(i.storage_status(), "deleted");
  EXPECT_EQ(i.access_reason(), "governance_delete");
  EXPECT_EQ(d->action(), "delete");
  EXPECT_EQ(d->status(), "deleted");
  EXPECT_THAT(d->shard_hashes(), ::testing::ElementsAre("h1"));
  EXPECT_EQ(keeper_.GetBlacklistEntry(ctx(), "intent_1")->action(), "delete");

  auto r = restore("intent_1");
  ASSERT_FALSE(r);
  EXPECT_EQ(chain::resultCodeOf(r.error()).code, 1410u);
  EXPECT_EQ(r.error().text(), "a governance delete is not reversible: intent is already deleted");
  // The repeated delete is stopped by the state of the intent, whereas the restore above is
  // stopped by the action of the record.
  EXPECT_TRUE(keeper_.Delete(ctx(), committee_, "intent_1", "r").error().is(ErrAlreadyDeleted));
  EXPECT_TRUE(keeper_.Freeze(ctx(), kOperator, "intent_1", "r", 0).error().is(ErrAlreadyDeleted));
}

// Only the committee named in the parameters, spelled exactly, deletes or restores; a refusal
// changes nothing.
TEST_F(GovernanceTest, DeleteAndRestoreAreTheCommitteesAlone) {
  // Gives both calls a real hold to work on, so the unchanged reason and status below prove that
  // the refusals came first.
  ASSERT_TRUE(keeper_.Freeze(ctx(), kOperator, "intent_1", "r", 0));
  std::string upper = committee_;
  // The cast through unsigned char is needed because toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Another address, the right one with a letter added, the right one in capitals, and an empty
  // text.
  for (const std::string& who : {bech(0x11), committee_ + "x", upper, std::string()}) {
    auto d = keeper_.Delete(ctx(), who, "intent_1", "r");
    ASSERT_FALSE(d) << who;
    EXPECT_EQ(chain::resultCodeOf(d.error()).code, 1402u) << who;
    EXPECT_EQ(d.error().text(), "committee address mismatch: not authorized") << who;
    auto r = keeper_.Restore(ctx(), who, "intent_1", "", true);
    ASSERT_FALSE(r) << who;
    EXPECT_EQ(r.error().text(), "committee address mismatch: not authorized") << who;
  }
  EXPECT_EQ(intent("intent_1").access_reason(), "governance_freeze");
  EXPECT_EQ(keeper_.GetRecord(ctx(), "intent_1")->status(), "active");
  // Without a committee in the parameters nobody matches, not even an empty text.
  setParams([](v1::Params& p) { p.set_committee(""); });
  // Two empty strings are equal, so a plain comparison would let this caller in; an unset
  // committee must match nobody.
  EXPECT_EQ(keeper_.Delete(ctx(), "", "intent_1", "r").error().text(),
            "committee address mismatch: not authorized");
  EXPECT_EQ(keeper_.Restore(ctx(), "", "intent_1", "", true).error().text(),
            "committee address mismatch: not authorized");
}

// A governance delete upholds the intent's pending reports and gives each reporter the stake
// back as available stake.
TEST_F(GovernanceTest, DeleteRefundsThePendingReportersStakes) {
  depositFor(0x31, 10000);
  depositFor(0x32, 10000);
  ASSERT_TRUE(file(0x31, "intent_1"));
  ASSERT_TRUE(file(0x32, "intent_1"));
  // Taken after both stakes are locked. An equal balance later shows that the refund moved amounts
  // within the ledgers and that no coins left the module.
  const math::Int held = moduleBalance();
  ASSERT_TRUE(keeper_.Delete(ctx(), committee_, "intent_1", "reason"));
  for (uint8_t who : {0x31, 0x32}) {
    auto reports = keeper_.ReportsByReporter(ctx(), bech(who), 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status(), "upheld");
    EXPECT_EQ(reports[0].stake_status(), "refunded");
    auto d = keeper_.GetDeposit(ctx(), bech(who)).deposit;
    EXPECT_EQ(d.available(), kvl(10000).toString());
    EXPECT_EQ(d.locked(), "0");
  }
  EXPECT_EQ(moduleBalance(), held);  // nothing burned
}

// A reason set outside moderation is the baseline a restore puts back, after a freeze and
// after a block alike.
TEST_F(GovernanceTest, RestorePutsAnOutsideReasonBack) {
  for (const std::string hold : {"freeze", "block"}) {
    const std::string id = "intent_" + hold;
    auto i = liveIntent(id);
    i.set_access_reason("legal_hold");
    putIntent(i);
    // The two holds have different actors: the operator freezes, the committee blocks.
    auto held = hold == "freeze" ? keeper_.Freeze(ctx(), kOperator, id, "r", 0)
                                 : keeper_.Block(ctx(), committee_, id, "r");
    ASSERT_TRUE(held) << hold << ": " << held.error().text();
    EXPECT_EQ(held->pre_access_reason(), "legal_hold") << hold;
    auto r = restore(id);
    ASSERT_TRUE(r) << hold << ": " << r.error().text();
    EXPECT_EQ(intent(id).access_reason(), "legal_hold") << hold;
    // The record keeps the baseline after the restore, although it has already been put back on
    // the intent.
    EXPECT_EQ(r->pre_access_reason(), "legal_hold") << hold;
  }
}

// At the delete the intent carries the block's reason, so the baseline must come from the block's
// record. Taking it from the intent would record a moderation reason as the state before
// moderation.
TEST_F(GovernanceTest, DeleteOfABlockedIntentKeepsTheBaseline) {
  auto i = liveIntent("intent_2");
  i.set_access_reason("legal_hold");
  putIntent(i);
  ASSERT_TRUE(keeper_.Block(ctx(), committee_, "intent_2", "r"));
  auto d = keeper_.Delete(ctx(), committee_, "intent_2", "r");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->pre_access_reason(), "legal_hold");
}

TEST_F(GovernanceTest, RestoreOfAFreezeClearsEverything) {
  ASSERT_TRUE(keeper_.Freeze(ctx(), kOperator, "intent_1", "r", 0));
  // A copy from before the restore, needed because the restore rewrites the stored record under
  // the same id.
  const auto frozen = *keeper_.GetRecord(ctx(), "intent_1");
  auto r = restore("intent_1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->record_id(), frozen.record_id());
  EXPECT_EQ(r->action(), "restore");
  EXPECT_EQ(r->status(), "restored");
  EXPECT_EQ(r->expires_at_unix(), 0);
  EXPECT_EQ(intent("intent_1").access_reason(), "");
  EXPECT_FALSE(keeper_.GetBlacklistEntry(ctx(), "intent_1"));
  // The restored record has no expiry, so its queue entry has to go as well.
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
  // A second restore finds no hold.
  auto again = restore("intent_1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "intent intent_1 carries no moderation hold: intent carries no liftable moderation "
            "hold");
}

TEST_F(GovernanceTest, RestoreRefusals) {
  EXPECT_EQ(restore("none").error().text(), "none: intent has no moderation record");
  EXPECT_EQ(keeper_.Restore(ctx(), committee_, "", "", true).error().text(),
            "intent_id is required: invalid request");
  // The record's hold is no longer on the intent.
  ASSERT_TRUE(keeper_.Block(ctx(), committee_, "intent_1", "r"));
  auto i = intent("intent_1");
  // The line break shows that the refusal quotes and escapes the reason instead of printing it
  // raw.
  i.set_access_reason("other\n");
  putIntent(i);
  auto r = restore("intent_1");
  ASSERT_FALSE(r);
  EXPECT_EQ(chain::resultCodeOf(r.error()).code, 1414u);
  EXPECT_EQ(r.error().text(),
            "intent intent_1 carries \"other\\n\", not the \"governance_block\" this record set: a "
            "different moderation hold is in force");
}

TEST_F(GovernanceTest, RestoreOfAGoneIntentLeavesTheReasonAndSettlesReports) {
  depositFor(0x31, 10000);
  ASSERT_TRUE(file(0x31, "intent_1"));
  ASSERT_TRUE(keeper_.Block(ctx(), committee_, "intent_1", "r"));
  depositFor(0x32, 10000);
  // Filed after the block and so still pending when the restore settles reports; this is the one
  // the test follows.
  ASSERT_TRUE(file(0x32, "intent_1"));
  auto i = intent("intent_1");
  i.set_status(std::string(storage::kIntentTerminated));
  putIntent(i);
  // Without a refund the rejected report loses its stake of 1000, which leaves 9000 of the 10000
  // deposited.
  auto r = restore("intent_1", false);
  ASSERT_TRUE(r) << r.error().text();
  // A terminated intent has no access to give back, so the block's reason stays on it.
  EXPECT_EQ(intent("intent_1").access_reason(), "governance_block");
  auto reports = keeper_.ReportsByReporter(ctx(), bech(0x32), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status(), "rejected");
  EXPECT_EQ(reports[0].stake_status(), "forfeited");
  EXPECT_EQ(keeper_.GetDeposit(ctx(), bech(0x32)).deposit.available(), kvl(9000).toString());
}

}  // namespace
}  // namespace korvel::moderation::testing
