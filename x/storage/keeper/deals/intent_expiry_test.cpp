/*
 * Runs the sweep against a fixture store with chosen values of now, and checks intents, index
 * keys, balances, miner counters and events after each run. The time boundaries are probed one
 * second before and exactly at the due time. Other cases plant index entries by hand, which stand
 * for stale or malformed keys that a normal deal would not leave. The recorded payment calls in
 * rs_ show when money was, or was not, touched.
 */
#include "x/storage/keeper/deals/intent_expiry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/deal_end_fixture.h"
#include "x/storage/keeper/deals/purge_queue.h"

namespace korvel::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lies 100 seconds after genesis, so entries can be planted before it and still be due in a sweep
// at kT.
constexpr int64_t kT = testing::kGenesisTime + 100;

// Adds a sweep that must succeed and a ready-made paid deal to the shared deal-ending fixture.
class ExpiryTest : public testing::DealEndTest {
 protected:
  // Takes now as an argument and leaves the block time of ctx() alone, so a test can move through
  // time without new blocks. Tests that expect an error call SweepExpiredIntents themselves.
  void sweep(int64_t now) {
    auto r = SweepExpiredIntents(k(), ctx(), now);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A paid deal expiring at kT, its three receipts counted as stored data.
  v1::Intent deal(const std::string& id, int64_t expires = kT) {
    v1::Intent i = testing::paidIntent(id, user_);
    i.set_expires_at_unix(expires);
    // Storing the intent also files its billing expiry entry, which the tests then find under
    // kBillingExpiryPrefix without planting it. The receipts come after, one shard on each of
    // three miners.
    putIntent(i);
    for (int s = 0; s < 3; ++s) {
      append(testing::receiptOf(id, 0, s, miners_[s], hashOf(id, s), kShardSize));
    }
    return i;
  }
  static std::string hex(const Bytes& b) { return hexEncode(b); }
};

// Six keys are planted out of order, two of them malformed. The result must be in time order,
// without the malformed ones and without the entry at 20.
TEST_F(ExpiryTest, DueEntriesStopAtTheFirstLaterOneAndSkipMalformedKeys) {
  kv().set(uploadDeadlineKey(10, "a"), Bytes{});
  // Its time of 11 puts it between valid entries at 10 and 12, so the scan must step over it and
  // go on rather than stop.
  kv().set(Bytes{kUploadDeadlinePrefix, 0, 0, 0, 0, 0, 0, 0, 11, 'x', 'b'}, Bytes{});  // no 0x00
  kv().set(Bytes{kUploadDeadlinePrefix, 0, 0}, Bytes{});                               // short
  kv().set(uploadDeadlineKey(12, "c"), Bytes{});
  kv().set(uploadDeadlineKey(20, "d"), Bytes{});
  // Shares its time with "c", so the id decides the order of the two.
  kv().set(uploadDeadlineKey(12, "e"), Bytes{});

  auto due = dueDeadlineEntries(k(), ctx(), kUploadDeadlinePrefix, 12, 64);
  std::vector<std::string> ids;
  for (const auto& e : due) ids.push_back(e.intentID + "@" + std::to_string(e.deadline));
  EXPECT_THAT(ids, ElementsAre("a@10", "c@12", "e@12"));
  // The key must be the whole stored one, because the passes use it to remove the entry.
  EXPECT_EQ(due[1].key, uploadDeadlineKey(12, "c"));
  // Three entries are due, so a result of two comes from the limit alone.
  EXPECT_EQ(dueDeadlineEntries(k(), ctx(), kUploadDeadlinePrefix, 12, 2).size(), 2u);
}

// Of the 1000 locked, the cancellation keeps 100 and the user gets 900 back. One second before the
// deadline nothing may change.
TEST_F(ExpiryTest, UploadPastItsDeadlineIsCancelledAtTheDeadline) {
  unfinalized("intent_up", 1000, {3, 2, 1}, kT);
  const math::Int userBefore = balance(user_);
  sweep(kT - 1);
  EXPECT_EQ(k().GetIntent(ctx(), "intent_up")->status(), kIntentCommitting);

  sweep(kT);
  auto got = k().GetIntent(ctx(), "intent_up");
  EXPECT_EQ(got->status(), kIntentExpired);
  EXPECT_EQ(got->storage_status(), kStorageDeleted);
  EXPECT_EQ(got->access_reason(), "upload_expired");
  EXPECT_EQ(got->paid_fee(), "100");
  EXPECT_EQ(balance(user_), userBefore + math::Int(900));
  // The pass does not remove the key itself when it cancels an upload, so an empty index shows
  // that closing and saving the intent take the entry away.
  EXPECT_THAT(keysUnder(kUploadDeadlinePrefix), IsEmpty());
  EXPECT_EQ(k().PendingUsage(ctx(), user_), (PendingUsageTotals{0, 0}));
  EXPECT_TRUE(IntentPurgePending(k(), ctx(), "intent_up"));
  auto ev = events("korvel.storage.intent_expired");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attrs(ev[0]), (Pairs{{"intent_id", "intent_up"},
                                 {"user", user_},
                                 {"refunded_fee", "900"},
                                 {"cancellation_fee", "100"}}));
}

// Covers two kinds of stale entry: one whose intent is already finalized and one whose intent does
// not exist. Both must go without any payment call.
TEST_F(ExpiryTest, StaleUploadEntriesAreRemoved) {
  deal("intent_fin");  // finalized meanwhile
  kv().set(uploadDeadlineKey(kT - 5, "intent_fin"), Bytes{});
  kv().set(uploadDeadlineKey(kT - 5, "intent_gone"), Bytes{});
  // Clears what the setup recorded, so the check at the end sees only the sweep's own calls.
  rs_.calls.clear();
  // At kT - 1 the planted entries at kT - 5 are due but the deal's billing at kT is not, which
  // keeps the billing pass out of this test.
  sweep(kT - 1);
  EXPECT_THAT(keysUnder(kUploadDeadlinePrefix), IsEmpty());
  EXPECT_EQ(k().GetIntent(ctx(), "intent_fin")->status(), kIntentFinalized);
  EXPECT_TRUE(rs_.calls.empty());
}

// Billing expiry changes only the storage status: the deal stays finalized, stored bytes fall to
// zero, used bytes remain, and one retention entry appears at kT + kRetention.
TEST_F(ExpiryTest, BillingExpiryStopsStoredBytesAndArmsRetention) {
  deal("intent_d");
  EXPECT_EQ(miner(miners_[0]).stored_bytes(), uint64_t(kShardSize));
  sweep(kT);
  auto got = k().GetIntent(ctx(), "intent_d");
  EXPECT_EQ(got->status(), kIntentFinalized);
  EXPECT_EQ(got->storage_status(), kStorageExpired);
  EXPECT_EQ(got->access_reason(), "billing_expired");
  EXPECT_EQ(miner(miners_[0]).stored_bytes(), 0u);
  EXPECT_EQ(miner(miners_[0]).used_bytes(), uint64_t(kShardSize));
  EXPECT_THAT(keysUnder(kBillingExpiryPrefix), IsEmpty());
  EXPECT_THAT(keysUnder(kRetentionPrefix),
              ElementsAre(hex(retentionKey(kT + kRetention, "intent_d"))));
  EXPECT_EQ(kv().get(retentionKey(kT + kRetention, "intent_d")), Bytes{0x01});
  auto started = events("korvel.storage.storage_retention_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(attrs(started[0]), (Pairs{{"intent_id", "intent_d"},
                                      {"delete_at_unix", std::to_string(kT + kRetention)}}));
  auto expired = events("korvel.storage.storage_expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(
      attrs(expired[0]),
      (Pairs{{"intent_id", "intent_d"}, {"user", user_}, {"expires_at_unix", std::to_string(kT)}}));
}

// Two billing entries exist for one deal, at kT and kT + 500. The sweep at kT may drop only the
// old one, because the intent itself names the later time.
TEST_F(ExpiryTest, RenewedDealKeepsRunningAndItsOldEntryGoes) {
  deal("intent_r", kT + 500);
  kv().set(billingExpiryKey(kT, "intent_r"), Bytes{});  // left from before the renewal
  sweep(kT);
  EXPECT_EQ(k().GetIntent(ctx(), "intent_r")->storage_status(), kStorageActive);
  EXPECT_THAT(keysUnder(kBillingExpiryPrefix),
              ElementsAre(hex(billingExpiryKey(kT + 500, "intent_r"))));
  EXPECT_EQ(miner(miners_[0]).stored_bytes(), uint64_t(kShardSize));
}

// The first sweep expires the deal and arms retention, the second stops one second short of the
// window's end, and the third closes it.
TEST_F(ExpiryTest, RetentionCloseSettlesDeletesAndQueuesThePurge) {
  deal("intent_c");
  sweep(kT);
  // A recognisable amount, so the event can be shown to carry what the settlement returned.
  rs_.settledAtClose = math::Int(7);
  rs_.calls.clear();
  sweep(kT + kRetention - 1);
  EXPECT_TRUE(rs_.calls.empty());
  sweep(kT + kRetention);
  EXPECT_THAT(rs_.calls, ElementsAre("settleDeferredMinerFeesAtClose(intent_c)"));
  auto got = k().GetIntent(ctx(), "intent_c");
  EXPECT_EQ(got->status(), kIntentExpired);
  EXPECT_EQ(got->storage_status(), kStorageDeleted);
  EXPECT_EQ(got->access_reason(), "retention_closed");
  // The field takes the block time, whereas the event reports the now passed to the sweep; here
  // the two differ.
  EXPECT_EQ(got->terminated_at_unix(), ctx().blockTimeUnix());
  EXPECT_THAT(keysUnder(kRetentionPrefix), IsEmpty());
  EXPECT_TRUE(IntentPurgePending(k(), ctx(), "intent_c"));
  auto ev = events("korvel.storage.storage_deleted");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(attrs(ev[0]), (Pairs{{"intent_id", "intent_c"},
                                 {"user", user_},
                                 {"retention_closed_at_unix", std::to_string(kT + kRetention)},
                                 {"deferred_miner_fee_settled_wei", "7"}}));
}

// Changes the retention setting while an entry is waiting. The entry falls due at its old time,
// but the sweep must act on the current setting.
TEST_F(ExpiryTest, RetentionEntryFollowsTheParameter) {
  deal("intent_w");
  sweep(kT);
  v1::Params p = *k().GetParams(ctx());
  p.set_expired_retention_seconds(kRetention + 300);
  ASSERT_TRUE(k().SetParams(ctx(), p));
  // The old entry is due, yet the window now ends 300 seconds later, so the entry moves there and
  // the deal stays expired.
  sweep(kT + kRetention);
  EXPECT_THAT(keysUnder(kRetentionPrefix),
              ElementsAre(hex(retentionKey(kT + kRetention + 300, "intent_w"))));
  EXPECT_EQ(k().GetIntent(ctx(), "intent_w")->storage_status(), kStorageExpired);

  // Zero switches retention off: the waiting entry is dropped without a new one, and the deal is
  // not deleted.
  p.set_expired_retention_seconds(0);
  ASSERT_TRUE(k().SetParams(ctx(), p));
  sweep(kT + kRetention + 300);
  EXPECT_THAT(keysUnder(kRetentionPrefix), IsEmpty());
  EXPECT_EQ(k().GetIntent(ctx(), "intent_w")->storage_status(), kStorageExpired);
}

// The 66 entries run from kT - 100 to kT - 35. One sweep handles the first 64, up to kT - 37, and
// leaves the last two. No intent named "gone" exists, so each handled entry is simply removed.
TEST_F(ExpiryTest, EachPassTakesAtMost64EntriesInDueOrder) {
  for (int i = 0; i < 66; ++i) kv().set(uploadDeadlineKey(kT - 100 + i, "gone"), Bytes{});
  sweep(kT);
  EXPECT_THAT(keysUnder(kUploadDeadlinePrefix),
              ElementsAre(hex(uploadDeadlineKey(kT - 36, "gone")),
                          hex(uploadDeadlineKey(kT - 35, "gone"))));
}

// Every index pass has its own budget of 64 due entries.
TEST_F(ExpiryTest, BillingAndRetentionPassesTakeAtMost64EntriesEach) {
  // Both indexes are filled in the same way, so leftovers of exactly two in each show that one
  // pass does not spend the other's budget.
  for (int i = 0; i < 66; ++i) {
    kv().set(billingExpiryKey(kT - 100 + i, "gone"), Bytes{});
    kv().set(retentionKey(kT - 100 + i, "gone"), Bytes{});
  }
  sweep(kT);
  EXPECT_THAT(keysUnder(kBillingExpiryPrefix),
              ElementsAre(hex(billingExpiryKey(kT - 36, "gone")),
                          hex(billingExpiryKey(kT - 35, "gone"))));
  EXPECT_THAT(keysUnder(kRetentionPrefix), ElementsAre(hex(retentionKey(kT - 36, "gone")),
                                                       hex(retentionKey(kT - 35, "gone"))));
}

// A deal held by moderation keeps the hold's reason when its billing runs out.
TEST_F(ExpiryTest, BillingExpiryKeepsAModerationHold) {
  v1::Intent i = deal("intent_held");
  i.set_access_reason("moderation:case-7");
  // Stores the deal again with the reason set, before its billing runs out.
  putIntent(i);
  sweep(kT);
  auto got = k().GetIntent(ctx(), "intent_held");
  EXPECT_EQ(got->storage_status(), kStorageExpired);
  EXPECT_EQ(got->access_reason(), "moderation:case-7");
}

// The scripted payout fails, and the sweep must hand back that error with its text unchanged
// instead of skipping the intent.
TEST_F(ExpiryTest, AFailedRefundFailsTheSweep) {
  unfinalized("intent_f", 1000, {}, kT);
  rs_.script["payOutInt"] = [](const chain::Context&) -> Result<void> {
    return fail(Error("bank says no"));
  };
  auto r = SweepExpiredIntents(k(), ctx(), kT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bank says no");
}

}  // namespace
}  // namespace korvel::storage
