/*
 * Exercises Freeze, Block and the shard lists through the keeper, with the reason helpers and the
 * record id tested on their own. A typical test places an intent, applies a hold and reads back
 * the record, the blacklist entry, the intent's access reason or the freeze expiry keys. Many
 * refusals are compared by their full text, and some by result code, so a change to the wording or
 * to the order of checks shows up here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "x/korvel/keeper/hold_reason.h"
#include "x/korvel/keeper/keeper_fixture.h"
#include "x/korvel/types/errors.h"
#include "x/storage/keeper/deals/ownership_transfer.h"
#include "x/storage/keeper/envelopes/put_key_envelope.h"

namespace korvel::moderation::testing {
namespace {

using ::testing::ElementsAre;

// Tests start at unix 1'700'000'100 with "intent_1" live. now() asks the host for its current
// block, so it follows a test that begins a new one.
class HoldsTest : public ModerationKeeperTest {
 protected:
  HoldsTest() {
    advanceTo(1'700'000'000 + 100);
    setUpModeration();
    putIntent(liveIntent("intent_1"));
  }
  int64_t now() { return host_.blockContext().blockTimeUnix(); }
  // An expiry of 0 asks for the longest freeze the parameters allow.
  Result<v1::ModerationRecord> freeze(const std::string& id, int64_t expiry = 0,
                                      const std::string& op = kOperator) {
    return keeper_.Freeze(ctx(), op, id, "reason-1", expiry);
  }
};

TEST_F(HoldsTest, FreezeForTheLongestTimeWithTheRecordIdOfTimeAndHeight) {
  // The fixture's block is closed so that the next one has a known height and time, both of which
  // go into the record id.
  close();
  auto r = host_.beginBlock({.height = 10, .timeUnix = 1'700'000'000 + 200});
  ASSERT_TRUE(r) << r.error().text();
  const int64_t t = 1'700'000'200;
  auto rec = freeze("intent_1");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->record_id(), recordID("freeze", "intent_1", t, 10));
  // The ttl is 604800 seconds and the review window 259200, so the freeze ends at 1'700'605'000
  // and its review is due by 1'700'259'400.
  EXPECT_EQ(rec->expires_at_unix(), t + 604800);
  EXPECT_EQ(rec->review_deadline_unix(), t + 259200);
  EXPECT_EQ(rec->action(), "freeze");
  EXPECT_EQ(rec->status(), "active");
  EXPECT_EQ(rec->actor(), kOperator);
  EXPECT_EQ(intent("intent_1").access_reason(), "governance_freeze");
  auto entry = keeper_.GetBlacklistEntry(ctx(), "intent_1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->action(), "freeze");
  EXPECT_EQ(entry->operator_(), kOperator);
  EXPECT_EQ(entry->expires_at_unix(), t + 604800);
  EXPECT_EQ(entry->record_id(), rec->record_id());
  // The expiry index key is built from the expiry time and the intent id, so it must carry the
  // same time as the record.
  EXPECT_TRUE(kv().has(FreezeExpiryKey(t + 604800, "intent_1")));
}

// The freeze reaches the storage module through the access reason alone: both the key envelope and
// the transfer are refused with a text that quotes it.
TEST_F(HoldsTest, AFrozenIntentStopsItsDistribution) {
  ASSERT_TRUE(freeze("intent_1"));
  storage::CreateKeyEnvelopeRequest put;
  put.intent_id = "intent_1";
  put.owner = bech(0x50);
  put.recipient = bech(0x51);
  put.recipient_type = "address";
  auto envelope = storage::PutKeyEnvelopeVerified(storageKeeper_, ctx(), bech(0x51), "address",
                                                  bech(0x50), put);
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().text(),
            "intent distribution is stopped (access_reason=governance_freeze); new key envelopes "
            "are rejected: invalid request");
  storage::v1::MsgTransferIntent transfer;
  transfer.set_signer(bech(0x50));
  transfer.set_intent_id("intent_1");
  transfer.set_new_owner(bech(0x51));
  auto r = storage::TransferIntent(storageKeeper_, ctx(), transfer);
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().text(),
      ::testing::HasSubstr("intent distribution is stopped (access_reason=governance_freeze"));
}

// Adding the largest int64 to the block time would overflow a signed integer. The sum must stop at
// the maximum, for the expiry as well as for the review deadline.
TEST_F(HoldsTest, GovernedDurationsAtTheInt64LimitHoldThereInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  setParams([](v1::Params& p) {
    p.set_freeze_ttl_seconds(kMax);
    p.set_review_window_seconds(kMax);
  });
  auto rec = freeze("intent_1");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->expires_at_unix(), kMax);
  EXPECT_EQ(rec->review_deadline_unix(), kMax);
  // This expiry equals the cap and would be allowed; the active record refuses the freeze before
  // the expiry is examined.
  auto again = freeze("intent_1", kMax);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrAlreadyFrozen)) << again.error().text();
}

// Pins the id of the text "freeze|intent_1|1700000000|10". A change of separator, field order,
// hash or length would fail here.
TEST(HoldsRecordID, TheIssueValue) {
  EXPECT_EQ(recordID("freeze", "intent_1", 1700000000, 10), "mod_702bded8ffb9f4b9");
}

// The rows follow the order of the checks in Freeze, and each row passes the checks before its
// own. Refused calls write nothing, so "intent_1" stays free for the later rows and for the
// successful freeze after the loop.
TEST_F(HoldsTest, FreezeRefusalsInOrder) {
  putIntent([] {
    auto i = liveIntent("gone");
    i.set_storage_status(std::string(storage::kStorageTerminating));
    return i;
  }());
  putIntent([] {
    auto i = liveIntent("blocked_reason");
    i.set_access_reason("governance_block");
    return i;
  }());
  // Adds two operators that both hold the "all" permission; the first is disabled, which shows
  // that the permission alone is not enough.
  setParams([](v1::Params& p) {
    *p.add_operators() = operatorOf(bech(0x20), {"all"}, false);
    *p.add_operators() = operatorOf(bech(0x21), {"all"});
  });
  struct Case {
    std::string name;
    std::string op;
    std::string intent;
    int64_t expiry;
    uint32_t code;
    std::string text;
  } cases[] = {
      {"no reason", kOperator, "", 0, 1400,
       "intent_id and reason_hash are required: invalid request"},
      {"unlisted", bech(0x22), "intent_1", 0, 1402,
       "operator lacks the freeze permission: not authorized"},
      {"disabled", bech(0x20), "intent_1", 0, 1402,
       "operator lacks the freeze permission: not authorized"},
      {"missing", kOperator, "nope", 0, 1401, "nope: intent not found"},
      {"terminating", kOperator, "gone", 0, 1410, "intent is already deleted"},
      {"block reason", kOperator, "blocked_reason", 0, 1403, "intent is already blocked"},
      {"now", kOperator, "intent_1", -1, 1400,
       "expires_at_unix must be in the future: invalid request"},
      {"too long", kOperator, "intent_1", -2, 1400,
       "freeze expiry is 604801 seconds out, beyond freeze_ttl_seconds (604800); a longer "
       "takedown is a committee decision: invalid request"},
  };
  for (const auto& c : cases) {
    // -1 and -2 are placeholders for times that depend on the block: now itself, which is not in
    // the future, and one second beyond the longest freeze.
    int64_t expiry = c.expiry == -1 ? now() : c.expiry == -2 ? now() + 604801 : c.expiry;
    // The "no reason" row calls the keeper directly, because the helper fills in a reason hash. It
    // uses a valid intent id, so the empty hash is what gets refused.
    auto r = c.name == "no reason" ? keeper_.Freeze(ctx(), c.op, "intent_1", "", 0)
                                   : freeze(c.intent, expiry, c.op);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(chain::resultCodeOf(r.error()).code, c.code) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // Exactly the longest freeze passes; "all" covers "freeze".
  EXPECT_TRUE(freeze("intent_1", now() + 604800, bech(0x21)));
  // The default operator meets a freeze set by another one: the refusal depends on the record, not
  // on who wrote it.
  auto again = freeze("intent_1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), fmt::format("intent intent_1 is frozen until unix {}: intent is "
                                              "already frozen",
                                              now() + 604800));
}

// The delete record must win over the two later checks, so two of the rows also carry a condition
// that would give a different code if it were reached first.
TEST_F(HoldsTest, ADeleteRecordOnALiveIntentRefusesTheFreeze) {
  // A live intent under a governance delete record, as an import may hold it.
  struct Case {
    std::string name;
    std::string accessReason;
    bool expiryNow;
  } cases[] = {
      {"plain", "", false},
      {"block reason", "governance_block", false},  // the block reason alone would be 1403
      {"expiry now", "", true},                     // the expiry alone would be 1400
  };
  for (const auto& c : cases) {
    // A separate intent for each row keeps one row's record from deciding another's result.
    const std::string id = "deleted_" + c.name;
    auto i = liveIntent(id);
    i.set_access_reason(c.accessReason);
    putIntent(i);
    const auto record = recordOf(id, kActionDelete, kRecordDeleted, now() - 10);
    putRecord(record);
    auto r = freeze(id, c.expiryNow ? now() : 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(chain::resultCodeOf(r.error()).code, 1410u) << c.name;
    EXPECT_EQ(r.error().text(), "intent is already deleted") << c.name;
    // Comparing the serialized bytes shows that the refused freeze left the whole record as it
    // was, not just its action.
    EXPECT_EQ(keeper_.GetRecord(ctx(), id)->SerializeAsString(), record.SerializeAsString())
        << c.name;
    EXPECT_EQ(intent(id).access_reason(), c.accessReason) << c.name;
  }
  // Has to come before the freeze of "restored" below, which succeeds and adds an expiry key.
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
  // A record of another action passes the check: a restored intent freezes.
  putIntent(liveIntent("restored"));
  putRecord(recordOf("restored", kActionRestore, kRecordRestored, now() - 10));
  auto restored = freeze("restored");
  EXPECT_TRUE(restored) << restored.error().text();
}

// The outside reason must survive two holds in a row, so that lifting the last one can put it
// back.
TEST_F(HoldsTest, FreezeKeepsAnOutsideReasonAsBaselineAndBlockKeepsItToo) {
  auto i = liveIntent("intent_2");
  i.set_access_reason("legal_hold");
  putIntent(i);
  auto f = freeze("intent_2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pre_access_reason(), "legal_hold");
  auto b = keeper_.Block(ctx(), committee_, "intent_2", "reason-2");
  ASSERT_TRUE(b) << b.error().text();
  // At this point the intent's own reason was already "governance_freeze"; "legal_hold" can come
  // only from the freeze's record.
  EXPECT_EQ(b->pre_access_reason(), "legal_hold");
  EXPECT_EQ(b->status(), "blocked");
  EXPECT_EQ(b->expires_at_unix(), 0);
  EXPECT_EQ(intent("intent_2").access_reason(), "governance_block");
  // Replacing the freeze's record also drops its expiry key, so the expiry queue no longer names
  // an intent that is now blocked.
  EXPECT_TRUE(keysUnder(kFreezeExpiryPrefix).empty());
  EXPECT_EQ(keeper_.GetBlacklistEntry(ctx(), "intent_2")->action(), "block");
  // A second block, or a freeze of a blocked intent, is 1403.
  EXPECT_TRUE(keeper_.Block(ctx(), committee_, "intent_2", "r").error().is(ErrAlreadyBlocked));
  EXPECT_TRUE(freeze("intent_2").error().is(ErrAlreadyBlocked));
}

// With no record to read a baseline from, the governance text itself must not be stored as one, or
// lifting the block would put a freeze reason back.
TEST_F(HoldsTest, BlockWithoutRecordOverAFreezeReasonStoresNoBaseline) {
  auto i = liveIntent("intent_3");
  i.set_access_reason("governance_freeze");
  putIntent(i);
  auto b = keeper_.Block(ctx(), committee_, "intent_3", "r");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pre_access_reason(), "");
}

TEST_F(HoldsTest, CommitteeIsComparedExactly) {
  // Another address, the right one with a character added, and an empty text: neither a prefix
  // match nor an empty caller may pass.
  for (const std::string& who : {bech(0x11), committee_ + "x", std::string()}) {
    auto r = keeper_.Block(ctx(), who, "intent_1", "r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "committee address mismatch: not authorized");
  }
  // With the committee unset, the empty caller equals the stored text and must still be refused.
  setParams([](v1::Params& p) { p.set_committee(""); });
  EXPECT_EQ(keeper_.Block(ctx(), "", "intent_1", "r").error().text(),
            "committee address mismatch: not authorized");
}

// The receipts arrive out of order, repeat "hb" and leave one hash and one cid empty. Four
// receipts thus give two hashes and three cids, which shows that the lists do not pair up.
TEST_F(HoldsTest, ShardListsAreDistinctAndSorted) {
  putReceipt("intent_1", 0, 1, "hb", "cb");
  putReceipt("intent_1", 0, 0, "ha", "");
  putReceipt("intent_1", 1, 0, "hb", "ca");
  putReceipt("intent_1", 1, 1, "", "cc");
  auto shards = keeper_.collectShards(ctx(), "intent_1");
  ASSERT_TRUE(shards);
  EXPECT_THAT(shards->hashes, ElementsAre("ha", "hb"));
  EXPECT_THAT(shards->cids, ElementsAre("ca", "cb", "cc"));
  auto f = freeze("intent_1");
  ASSERT_TRUE(f);
  EXPECT_THAT(f->shard_hashes(), ElementsAre("ha", "hb"));
  EXPECT_THAT(keeper_.GetBlacklistEntry(ctx(), "intent_1")->shard_cids(),
              ElementsAre("ca", "cb", "cc"));
}

// Filing locks part of the 10000 deposit. After the block the full 10000 is available again, so
// the stake was returned and not burned.
TEST_F(HoldsTest, BlockUpholdsPendingReportsWithRefund) {
  depositFor(0x31, 10000);
  ASSERT_TRUE(file(0x31, "intent_1"));
  auto b = keeper_.Block(ctx(), committee_, "intent_1", "r");
  ASSERT_TRUE(b);
  auto reports = keeper_.ReportsByIntent(ctx(), "intent_1", 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status(), "upheld");
  EXPECT_EQ(reports[0].stake_status(), "refunded");
  EXPECT_EQ(keeper_.GetDeposit(ctx(), bech(0x31)).deposit.available(), kvl(10000).toString());
  // Nothing is pending afterwards.
  EXPECT_EQ(*keeper_.ResolveReports(ctx(), committee_, "intent_1", false, false), 0u);
}

TEST(HoldReason, Helpers) {
  EXPECT_TRUE(isGovernanceReason("governance_delete"));
  // The comparison is case-sensitive.
  EXPECT_FALSE(isGovernanceReason("Governance_block"));
  EXPECT_EQ(normalizeBaseline("governance_freeze"), "");
  EXPECT_EQ(normalizeBaseline("legal"), "legal");
  EXPECT_EQ(holdReason("block"), "governance_block");
  EXPECT_EQ(holdReason("freeze"), "governance_freeze");
  EXPECT_EQ(holdReason("restore"), "");
}

}  // namespace
}  // namespace korvel::moderation::testing
