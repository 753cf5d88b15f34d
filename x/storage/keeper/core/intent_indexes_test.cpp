/*
 * Checks the intent rules both as plain functions and through the keeper. The IntentMetaTest cases
 * write successive versions of an intent and then look at the pending counters and the raw
 * time-index keys left in the store. The SegmentPlan and ReceiptCapacity tables need no store. The
 * CoverageTest cases set up miners and receipts, run requireSegmentCoverage and compare the exact
 * error text, so changing a message in the keeper code breaks them.
 */
#include "x/storage/keeper/core/intent_indexes.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::receiptOf;

// The segment size equals the file size, so a positive size makes a single segment. With a user
// and a positive deadline the intent is both counted as pending and entered in the deadline index.
v1::Intent pendingIntent(const std::string& id, const std::string& user, int64_t size,
                         int64_t deadline) {
  v1::Intent i;
  i.set_intent_id(id);
  i.set_user(user);
  i.set_file_size(size);
  i.set_segment_size(size);
  i.set_status(std::string(kIntentPending));
  i.set_storage_status("awaiting_upload");
  i.set_deadline_unix(deadline);
  return i;
}

class IntentMetaTest : public testing::KeeperTest {
 protected:
  PendingUsageTotals usage(const std::string& user) { return k().PendingUsage(ctx(), user); }
  // Renders each index key under the prefix as id@time, which lets a test compare the whole index
  // at once and so notice stale entries as well as missing ones. A key that does not parse shows
  // as "?".
  std::vector<std::string> timeKeys(uint8_t prefix) {
    std::vector<std::string> out;
    for (const auto& hex : keysUnder(prefix)) {
      auto e = parseTimeIndexKey(prefix, *hexDecode(hex));
      out.push_back(e ? fmt::format("{}@{}", e->id, e->dueUnix) : "?");
    }
    return out;
  }
};

TEST_F(IntentMetaTest, PendingUsageFollowsOwnerStatusAndSize) {
  const std::string a = bech(1), b = bech(2);
  // One intent is taken through its life while a second one of the same owner stays put, so a
  // change that touches the wrong entry or counter is noticed.
  v1::Intent i = pendingIntent("intent_1", a, 500, 100);
  putIntent(i);
  putIntent(pendingIntent("intent_2", a, 300, 200));
  EXPECT_EQ(usage(a), (PendingUsageTotals{2, 800}));
  EXPECT_EQ(timeKeys(kUploadDeadlinePrefix),
            (std::vector<std::string>{"intent_1@100", "intent_2@200"}));

  i.set_status(std::string(kIntentCommitting));  // unfinalized to unfinalized: no change
  putIntent(i);
  EXPECT_EQ(usage(a), (PendingUsageTotals{2, 800}));

  i.set_user(b);  // a change of owner moves one count and the size
  putIntent(i);
  EXPECT_EQ(usage(a), (PendingUsageTotals{1, 300}));
  EXPECT_EQ(usage(b), (PendingUsageTotals{1, 500}));

  // A new deadline has to replace the old entry; a leftover intent_1@100 would show up in the
  // list.
  i.set_deadline_unix(150);
  putIntent(i);
  EXPECT_EQ(timeKeys(kUploadDeadlinePrefix),
            (std::vector<std::string>{"intent_1@150", "intent_2@200"}));

  // Leaving the unfinalized states drops the deadline entry and takes the 500 bytes off the second
  // owner.
  i.set_status(std::string(kIntentFinalized));
  i.set_storage_status(std::string(kStorageActive));
  putIntent(i);
  EXPECT_EQ(usage(b), (PendingUsageTotals{0, 0}));
  // Asks for the keys themselves, because a stored 0 and an absent counter read the same through
  // PendingUsage.
  EXPECT_FALSE(kv().has(pendingCountKey(b)));
  EXPECT_FALSE(kv().has(pendingBytesKey(b)));
  EXPECT_EQ(timeKeys(kUploadDeadlinePrefix), std::vector<std::string>{"intent_2@200"});

  // An intent without an owner never counts and never gets a deadline entry.
  putIntent(pendingIntent("intent_3", "", 700, 300));
  EXPECT_EQ(timeKeys(kUploadDeadlinePrefix), std::vector<std::string>{"intent_2@200"});
  EXPECT_EQ(usage(""), (PendingUsageTotals{0, 0}));
  // Counters are stored as 8 big-endian bytes: one intent left, and 300 bytes is 0x12c.
  EXPECT_EQ(hexEncode(*kv().get(pendingCountKey(a))), "0000000000000001");
  EXPECT_EQ(hexEncode(*kv().get(pendingBytesKey(a))), "000000000000012c");
}

TEST_F(IntentMetaTest, PendingCountersStopAtZeroAndVanishTogether) {
  const std::string a = bech(1);
  ASSERT_TRUE(k().adjustPendingUsage(ctx(), a, 1, 10));
  // Only the bytes fall short here: 10 - 50 stops at 0, while the count stays 1.
  ASSERT_TRUE(k().adjustPendingUsage(ctx(), a, 0, -50));
  EXPECT_EQ(usage(a), (PendingUsageTotals{1, 0}));
  EXPECT_TRUE(kv().has(pendingBytesKey(a)));  // written as 0 while the count is not
  // Brings the counters to 3 intents and 70 bytes. The next call takes the count to 0 with 69
  // bytes left over.
  ASSERT_TRUE(k().adjustPendingUsage(ctx(), a, 2, 70));
  ASSERT_TRUE(k().adjustPendingUsage(ctx(), a, -5, -1));
  EXPECT_FALSE(kv().has(pendingCountKey(a)));
  EXPECT_FALSE(kv().has(pendingBytesKey(a)));  // gone although bytes remained
  // A two-byte value, planted directly in the store, stands for a counter of the wrong length.
  kv().set(pendingCountKey(a), Bytes{0, 1});
  EXPECT_EQ(usage(a).count, 0u);  // any other length reads as 0
}

TEST_F(IntentMetaTest, BillingExpiryAndRetentionEntries) {
  v1::Params p = DefaultParams();
  p.set_expired_retention_seconds(1000);
  // Has to be in place before the retention checks, since retentionDeleteAt reads the parameter
  // from the store at each call.
  ASSERT_TRUE(k().SetParams(ctx(), p));
  v1::Intent i = testing::paidIntent("intent_d", bech(1));
  i.set_expires_at_unix(5000);
  putIntent(i);
  EXPECT_EQ(timeKeys(kBillingExpiryPrefix), std::vector<std::string>{"intent_d@5000"});
  i.set_expires_at_unix(7000);  // renewal moves it
  putIntent(i);
  EXPECT_EQ(timeKeys(kBillingExpiryPrefix), std::vector<std::string>{"intent_d@7000"});

  // Storage-expired: the expiry sweep files the retention entry; the next write removes it.
  i.set_storage_status(std::string(kStorageExpired));
  putIntent(i);
  EXPECT_TRUE(timeKeys(kBillingExpiryPrefix).empty());
  // 7000 + 1000, the expiry time plus the retention set above.
  EXPECT_EQ(k().retentionDeleteAt(ctx(), i), 8000);
  // Filed by hand, because writing an intent removes retention entries but adds none.
  kv().set(retentionKey(8000, "intent_d"), Bytes{0x01});
  i.set_status(std::string(kIntentExpired));
  i.set_storage_status(std::string(kStorageDeleted));
  // The previous version is storage-expired, so its delete time is worked out again as 8000 and
  // that key is removed.
  putIntent(i);
  EXPECT_TRUE(timeKeys(kRetentionPrefix).empty());

  // A permanent deal has no billing entry.
  v1::Intent forever = testing::paidIntent("intent_f", bech(1));
  putIntent(forever);
  EXPECT_TRUE(timeKeys(kBillingExpiryPrefix).empty());

  // Zero switches retention off, and the largest value shows that the sum with expiry 7000
  // saturates instead of overflowing.
  p.set_expired_retention_seconds(0);
  ASSERT_TRUE(k().SetParams(ctx(), p));
  EXPECT_EQ(k().retentionDeleteAt(ctx(), i), 0);
  p.set_expired_retention_seconds(INT64_MAX);
  ASSERT_TRUE(k().SetParams(ctx(), p));
  EXPECT_EQ(k().retentionDeleteAt(ctx(), i), INT64_MAX);
}

// Each case starts from an active deal that expires at 5000 and applies one change. An entry may
// remain only while the deal is finalized, active and has an expiry time; the access reason plays
// no part.
TEST_F(IntentMetaTest, BillingExpiryEntryLeavesWithTheActiveDeal) {
  struct Case {
    const char* name;
    const char* status;
    const char* storageStatus;
    const char* accessReason;
    int64_t expires;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"owner terminates", "terminated", "deleted", "owner_deleted", 5000, {}},
      {"governance delete", "terminated", "deleted", "governance_delete", 5000, {}},
      {"storage expires", "finalized", "expired", "billing_expired", 5000, {}},
      {"renewed as permanent", "finalized", "active", "", 0, {}},
      {"renewed", "finalized", "active", "", 9000, {"intent_d@9000"}},
      {"access held", "finalized", "active", "governance_freeze", 5000, {"intent_d@5000"}},
  };
  for (const auto& c : cases) {
    v1::Intent i = testing::paidIntent("intent_d", bech(1));
    i.set_expires_at_unix(5000);
    putIntent(i);
    // Without this check, the cases that expect no entries would also pass if none had ever been
    // written.
    ASSERT_EQ(timeKeys(kBillingExpiryPrefix), std::vector<std::string>{"intent_d@5000"}) << c.name;
    i.set_status(c.status);
    i.set_storage_status(c.storageStatus);
    i.set_access_reason(c.accessReason);
    i.set_expires_at_unix(c.expires);
    putIntent(i);
    EXPECT_EQ(timeKeys(kBillingExpiryPrefix), c.entries) << c.name;
    // Back to a clean store for the next case.
    kv().remove(billingExpiryKey(c.expires, "intent_d"));
    kv().remove(billingExpiryKey(5000, "intent_d"));
  }
}

TEST(SegmentPlan, Rules) {
  // 2500 bytes in segments of 1000 make three segments, so a valid plan names 0, 1 and 2.
  auto intentWith = [](std::vector<std::pair<int32_t, std::string>> entries) {
    v1::Intent i;
    i.set_file_size(2500);
    i.set_segment_size(1000);
    for (auto& [index, root] : entries) {
      v1::SegmentPlan* s = i.add_segments();
      s->set_index(index);
      s->set_root(root);
    }
    return i;
  };
  struct Case {
    std::vector<std::pair<int32_t, std::string>> plan;
    const char* error;  // null: passes
  };
  // The second plan is out of order and still passes. The faulty ones each trip a single rule: the
  // plans with a bad index, a repeat or an empty root have three entries, so they get past the
  // count check.
  const Case cases[] = {
      {{}, nullptr},
      {{{2, "c"}, {0, "a"}, {1, "b"}}, nullptr},
      {{{0, "a"}, {1, "b"}}, "segment plan has 2 entries, want 3: invalid request"},
      {{{0, "a"}, {1, "b"}, {3, "d"}}, "segment plan index 3 out of range: invalid request"},
      {{{0, "a"}, {-1, "b"}, {2, "d"}}, "segment plan index -1 out of range: invalid request"},
      {{{0, "a"}, {0, "b"}, {2, "d"}}, "segment plan repeats index 0: invalid request"},
      {{{0, "a"}, {1, ""}, {2, "d"}}, "segment plan 1 has no root: invalid request"},
  };
  for (const auto& c : cases) {
    auto r = validateSegmentPlan(intentWith(c.plan));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().is(ErrInvalidRequest));
    }
  }
  // An empty file expects 0 segments, so a plan with an entry is refused on its count.
  v1::Intent empty = intentWith({{0, "a"}});
  empty.set_file_size(0);
  EXPECT_EQ(validateSegmentPlan(empty).error().text(),
            "segment plan has 1 entries, want 0: invalid request");
}

TEST(ReceiptCapacity, Layouts) {
  auto intent = [](int64_t size, int64_t segment) {
    v1::Intent i;
    i.set_file_size(size);
    i.set_segment_size(segment);
    return i;
  };
  struct Case {
    int64_t data, parity, size, segment;
    ReceiptCapacity want;
  };
  // First row: three full segments with shards of 262,144/4 = 65,536 bytes and a last one of
  // 213,568/4 = 53,392, six shards each. Second row: a single byte still takes one byte in each of
  // the six shards. Third row: both limits, 64 shards and 150 segments, are met exactly and
  // accepted. The rest must equal a default result, with ok false.
  const Case cases[] = {
      {4, 2, 1'000'000, 262'144, {4, 6 * (3 * 65'536 + 53'392), true}},
      {4, 2, 1, 1, {1, 6, true}},
      {64, 0, 150, 1, {150, 64 * 150, true}},
      {4, 2, 151, 1, {}},   // 151 segments
      {60, 5, 10, 10, {}},  // 65 shards
      {0, 2, 10, 10, {}},
      {4, -1, 10, 10, {}},
      {4, 2, 0, 10, {}},
      {4, 2, 10, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intentReceiptCapacity(c.data, c.parity, intent(c.size, c.segment)), c.want)
        << c.data << "+" << c.parity << " " << c.size << "/" << c.segment;
  }
}

class CoverageTest : public testing::KeeperTest {
 protected:
  // n announced, routable miners (the default announce window holds at block time).
  void miners(int n) {
    // Numbers start at 1, so the numbers given to receipts() name these miners.
    for (int f = 1; f <= n; ++f) {
      v1::Miner m = testing::activeMiner(bech(static_cast<uint8_t>(f)));
      m.set_endpoint("https://miner.example.com");
      m.set_last_announced_at_unix(ctx().blockTimeUnix());
      putMiner(m);
    }
  }
  // Two segments and no erasure settings, so the defaults apply: four receipts per segment and at
  // most two shards per miner once the cap is in force.
  v1::Intent intent_ = [] {
    v1::Intent i = pendingIntent("intent_c", bech(0x40), 2000, 0);
    i.set_segment_size(1000);
    return i;
  }();
  // holders[i] is the miner that holds shard i, and repeating a number puts several shards on one
  // miner. Shards count from 0 in each call, so a segment's holders belong in one call.
  void receipts(int32_t segment, std::vector<uint8_t> holders) {
    int32_t shard = 0;
    for (uint8_t f : holders) {
      append(receiptOf("intent_c", segment, shard, bech(f), fmt::format("h{}{}", segment, shard),
                       250));
      ++shard;
    }
  }
  // An empty string means the intent is covered. Any failure must also be the not-committed error,
  // whatever its text.
  std::string coverageError() {
    auto r = k().requireSegmentCoverage(ctx(), intent_);
    if (r) return "";
    EXPECT_TRUE(r.error().is(ErrDealNotCommitted));
    return r.error().text();
  }
};

TEST_F(CoverageTest, AsksForReceiptsPerSegment) {
  miners(4);
  // Segment 0 is complete, so the error has to name segment 1, the first one short of receipts.
  receipts(0, {1, 2, 3, 4});
  EXPECT_EQ(coverageError(), "segment 1 has 0/4 shards: deal is not fully committed");
  receipts(1, {1, 2, 3, 4});
  EXPECT_EQ(coverageError(), "");
}

TEST_F(CoverageTest, AsksForDistinctMinersAndCapsEach) {
  miners(4);
  // Four receipts satisfy the shard count, which leaves the single holder as the reason for
  // refusal. With four eligible miners the count stops at "at least 3".
  receipts(0, {1, 1, 1, 1});
  receipts(1, {1, 2, 3, 4});
  EXPECT_EQ(coverageError(),
            "segment 0 shards sit on 1 distinct miners, want 3 (active network miners: at least "
            "3, assignment covers 0): deal is not fully committed");
}

TEST_F(CoverageTest, PerMinerCapUsesTheParityCount) {
  miners(4);
  // Three shards on one miner and one on each of two others: three distinct holders satisfy the
  // spread, so the cap is the check that decides.
  append(receiptOf("intent_c", 0, 0, bech(1), "a", 250));
  append(receiptOf("intent_c", 0, 1, bech(1), "b", 250));
  append(receiptOf("intent_c", 0, 2, bech(1), "c", 250));
  append(receiptOf("intent_c", 0, 3, bech(2), "d", 250));
  append(receiptOf("intent_c", 0, 4, bech(3), "e", 250));
  receipts(1, {1, 2, 3, 4});
  EXPECT_EQ(coverageError(), "segment 0 has 3 shards on miner " + bech(1) +
                                 ", above the per-miner cap 2: deal is not fully committed");
  // Parity 3 raises the cap to 3, which the same receipts meet.
  intent_.mutable_erasure()->set_data_shards(4);
  intent_.mutable_erasure()->set_parity_shards(3);
  EXPECT_EQ(coverageError(), "");
}

TEST_F(CoverageTest, PerMinerCapOnlyOnceReceiptsSitOnThreeMiners) {
  miners(4);
  struct Case {
    const char* name;
    std::vector<uint8_t> assigned;  // miners the assignment names for segment 0
    std::vector<uint8_t> holders;   // holders of segment 0's receipts, shard by shard
    bool capped;
  };
  // Naming one or two miners in the assignment lowers the number of distinct holders asked for.
  // The cap goes by the actual holders instead: with three of them it applies even when only two
  // miners were assigned.
  const Case cases[] = {
      {"two miners assigned, two hold", {1, 2}, {1, 1, 1, 2}, false},
      {"one miner assigned and holding all", {1}, {1, 1, 1, 1}, false},
      {"none assigned, three hold", {}, {1, 1, 1, 2, 3}, true},
      {"two miners assigned, three hold", {1, 2}, {1, 1, 1, 2, 3}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    v1::Intent intent = intent_;
    intent.set_intent_id(fmt::format("intent_cap_{}", n++));  // each case its own receipts
    for (uint8_t f : c.assigned) {
      v1::StorageAssignment* a = intent.add_assignments();
      a->set_segment_index(0);
      a->set_miner_address(bech(f));
    }
    int32_t shard = 0;
    for (uint8_t f : c.holders) {
      append(receiptOf(intent.intent_id(), 0, shard, bech(f), fmt::format("c{}", shard), 250));
      ++shard;
    }
    // Segment 1 is spread over four miners, so only segment 0 can cause a failure.
    for (int32_t s = 0; s < 4; ++s) {
      append(receiptOf(intent.intent_id(), 1, s, bech(static_cast<uint8_t>(s + 1)),
                       fmt::format("d{}", s), 250));
    }
    auto r = k().requireSegmentCoverage(ctx(), intent);
    if (!c.capped) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "segment 0 has 3 shards on miner " + bech(1) +
                                    ", above the per-miner cap 2: deal is not fully committed")
        << c.name;
  }
}

TEST_F(CoverageTest, FewEligibleMinersLowerTheAskAndSkipTheCap) {
  miners(2);
  // Both segments have three or more shards on miner 1, yet no cap applies with two eligible
  // miners. Segment 0 has the two distinct holders asked for; segment 1 has one.
  receipts(0, {1, 1, 1, 2});
  receipts(1, {1, 1, 1, 1});
  EXPECT_EQ(coverageError(),
            "segment 1 shards sit on 1 distinct miners, want 2 (active network miners: 2, "
            "assignment covers 0): deal is not fully committed");
  // The assignment names one miner for segment 1: one is enough.
  v1::StorageAssignment* a = intent_.add_assignments();
  a->set_segment_index(1);
  a->set_miner_address(bech(1));
  intent_.add_assignments()->set_segment_index(1);  // no miner: ignored
  EXPECT_EQ(coverageError(), "");
}

TEST_F(CoverageTest, NoEligibleMinersAskForNoneAndCountingStopsEarly) {
  // No miners are set up yet, so the number of distinct holders asked for is 0 and one holder for
  // everything passes.
  receipts(0, {1, 1, 1, 1});
  receipts(1, {1, 1, 1, 1});
  EXPECT_EQ(coverageError(), "");
  miners(5);
  // Five are eligible: a need of 3 is exceeded and reported as capped, while a need of 5 is met
  // exactly and isn't.
  auto c = k().countAssignmentEligibleMiners(ctx(), 3);
  EXPECT_EQ(c.count, 3);
  EXPECT_TRUE(c.capped);
  c = k().countAssignmentEligibleMiners(ctx(), 5);
  EXPECT_EQ(c.count, 5);
  EXPECT_FALSE(c.capped);
  EXPECT_EQ(k().countAssignmentEligibleMiners(ctx(), 0).count, 0);
  EXPECT_EQ(eligibleMinerLabel(3, true), "at least 3");
  EXPECT_EQ(eligibleMinerLabel(2, false), "2");
}

}  // namespace
}  // namespace korvel::storage
