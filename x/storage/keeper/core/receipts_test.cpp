/*
 * Runs the receipt paths against a keeper from the shared fixture and checks the miner counters,
 * shard references and indexes they leave behind. Most expectations rest on the split between used
 * bytes, which count every slot, and stored bytes, which count a shard once per miner and only
 * while it earns rewards. Later tests call adjustMinerBytes directly for limits and drain targets,
 * switch a whole intent off and on, and defer counter writes through a batch.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::receiptOf;

// Each test starts with three active miners and one paid intent. The owner has no miner record, so
// tests that read the owner's counters register one themselves.
class ReceiptTest : public testing::KeeperTest {
 protected:
  ReceiptTest() {
    for (uint8_t f : {1, 2, 3}) putMiner(testing::activeMiner(bech(f)));
    putIntent(testing::paidIntent("intent_p", owner_));
  }
  const std::string owner_ = bech(9);
  const std::string m1_ = bech(1);
  const std::string m2_ = bech(2);
};

TEST_F(ReceiptTest, SameReceiptTwiceChangesNothing) {
  v1::MinerReceipt r = receiptOf("intent_p", 0, 0, m1_, "aa", 100);
  append(r);
  const auto before = dump();
  // Neither field takes part in the comparison of receipts, so the second append returns before
  // writing.
  r.set_signature("another signature");
  r.set_committed_at_unix(123);
  append(r);
  EXPECT_EQ(dump(), before);
  // The empty signature of the first receipt survives, which shows the record was not replaced.
  EXPECT_EQ(k().GetReceipt(ctx(), "intent_p", 0, 0)->signature(), "");
  EXPECT_EQ(miner(m1_).used_bytes(), 100u);
  EXPECT_EQ(miner(m1_).stored_bytes(), 100u);
}

TEST_F(ReceiptTest, OwnersReceiptsAreUsedButNotStored) {
  std::string upper = owner_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  putMiner(testing::activeMiner(owner_));
  // The upper-case spelling gets a miner record of its own, so its counters can be read apart from
  // the owner's although both fold to the same address.
  putMiner(testing::activeMiner(upper));
  append(receiptOf("intent_p", 0, 0, owner_, "bb", 50));
  append(receiptOf("intent_p", 0, 1, upper, "aa", 100));
  EXPECT_EQ(miner(owner_).used_bytes(), 50u);
  EXPECT_EQ(miner(owner_).stored_bytes(), 0u);
  EXPECT_EQ(miner(upper).used_bytes(), 100u);
  EXPECT_EQ(miner(upper).stored_bytes(), 0u);
  // One slot is held and none of it counts for rewards.
  EXPECT_EQ(**k().getMinerShardRef(ctx(), owner_, "intent_p", "bb"), (ShardRef{1, 0}));
}

TEST_F(ReceiptTest, OneShardHeldInTwoSlotsCountsOnceInStoredBytes) {
  append(receiptOf("intent_p", 0, 0, m1_, "abCD", 100));
  // Case and surrounding blanks differ, yet both spellings lead to one shard reference: used bytes
  // reach 200 while stored bytes stay at 100.
  append(receiptOf("intent_p", 0, 1, m1_, " ABcd\t", 100));
  EXPECT_EQ(miner(m1_).used_bytes(), 200u);
  EXPECT_EQ(miner(m1_).stored_bytes(), 100u);
  EXPECT_EQ(**k().getMinerShardRef(ctx(), m1_, "intent_p", "abcd"), (ShardRef{2, 2}));
  // The by-shard index keeps the two spellings apart.
  std::vector<int32_t> shards;
  ASSERT_TRUE(k().IterateShardReceipts(ctx(), "abCD", [&](const v1::MinerReceipt& r) {
    shards.push_back(r.shard_index());
    return false;
  }));
  EXPECT_EQ(shards, std::vector<int32_t>{0});

  // The other slot still holds the shard, so this deletion lowers used bytes alone. Stored bytes
  // go with the last slot.
  auto first = k().DeleteReceipt(ctx(), receiptOf("intent_p", 0, 0, m1_, "abCD", 100));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(miner(m1_).used_bytes(), 100u);
  EXPECT_EQ(miner(m1_).stored_bytes(), 100u);
  ASSERT_TRUE(k().DeleteReceipt(ctx(), receiptOf("intent_p", 0, 1, m1_, " ABcd\t", 100)));
  EXPECT_EQ(miner(m1_).used_bytes(), 0u);
  EXPECT_EQ(miner(m1_).stored_bytes(), 0u);
  EXPECT_FALSE(*k().getMinerShardRef(ctx(), m1_, "intent_p", "abcd"));
  EXPECT_FALSE(k().segmentHasReceipt(ctx(), "intent_p", 0));

  // The slot is already empty, so the call succeeds but reports that it deleted nothing.
  auto again = k().DeleteReceipt(ctx(), receiptOf("intent_p", 0, 1, m1_, "abcd", 100));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(ReceiptTest, ReplacementMovesTheSlotAndKeepsItsOrdinal) {
  append(receiptOf("intent_p", 0, 0, m1_, "aa", 100));
  append(receiptOf("intent_p", 0, 1, m1_, "bb", 70));
  // Ordinals start at 0.
  EXPECT_EQ(*k().indexes().receiptOrdinals.get(ctx(), ReceiptSlot{"intent_p", 0, 0}), 0u);

  // Both the miner and the shard change here, so the old entries of both indexes have to go. The
  // first miner drops from 170 used bytes to 70.
  append(receiptOf("intent_p", 0, 0, m2_, "cc", 100));
  EXPECT_EQ(miner(m1_).used_bytes(), 70u);
  EXPECT_EQ(miner(m1_).stored_bytes(), 70u);
  EXPECT_EQ(miner(m2_).used_bytes(), 100u);
  EXPECT_EQ(miner(m2_).stored_bytes(), 100u);
  EXPECT_EQ(*k().indexes().receiptOrdinals.get(ctx(), ReceiptSlot{"intent_p", 0, 0}), 0u);
  // Two new slots took ordinals 0 and 1, and the replacement took none, so the next is 2.
  EXPECT_EQ(*k().indexes().receiptSequence.peek(ctx()), 2u);

  std::vector<std::string> m1Hashes;
  ASSERT_TRUE(k().IterateMinerReceipts(ctx(), m1_, [&](const v1::MinerReceipt& r) {
    m1Hashes.push_back(r.shard_hash());
    return false;
  }));
  EXPECT_EQ(m1Hashes, std::vector<std::string>{"bb"});
  EXPECT_FALSE(*k().indexes().receiptsByShard.has(ctx(), {"aa", ReceiptSlot{"intent_p", 0, 0}}));
  // This entry is keyed by the slot alone and outlives the change of miner.
  EXPECT_TRUE(*k().indexes().receiptsByIntent.has(ctx(), ReceiptSlot{"intent_p", 0, 0}));
  EXPECT_FALSE(*k().getMinerShardRef(ctx(), m1_, "intent_p", "aa"));
}

TEST_F(ReceiptTest, OnlyTheFirstReceiptOfAReservedSlotReleasesBytes) {
  v1::Intent uploading = testing::paidIntent("intent_r", owner_);
  uploading.set_status(std::string(kIntentCommitting));
  uploading.add_assignments()->set_miner_address(m1_);  // one slot of ceil(1000 / 4) bytes
  putIntent(uploading);
  // Reserves 250 bytes for the first miner, the amount its receipt should release.
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), nullptr, uploading));
  v1::Miner m2 = miner(m2_);
  // These 40 bytes stand for some other reservation, and the replacement below must not touch
  // them.
  m2.set_reserved_bytes(40);
  putMiner(m2);
  EXPECT_EQ(miner(m1_).reserved_bytes(), 250u);

  append(receiptOf("intent_r", 0, 0, m1_, "aa", 250));
  EXPECT_EQ(miner(m1_).reserved_bytes(), 0u);
  // The slot is already filled, so nothing is released. The first miner gives back its 250 used
  // bytes and the second takes them on.
  append(receiptOf("intent_r", 0, 0, m2_, "bb", 250));
  EXPECT_EQ(miner(m2_).reserved_bytes(), 40u);
  EXPECT_EQ(miner(m1_).used_bytes(), 0u);
  EXPECT_EQ(miner(m2_).used_bytes(), 250u);
  EXPECT_EQ(miner(m2_).stored_bytes(), 0u);  // an uploading intent counts for nothing yet
}

TEST_F(ReceiptTest, RewardRuleAtTheExpiryInstant) {
  const int64_t now = ctx().blockTimeUnix();
  struct Case {
    int64_t expires;
    bool counts;
  };
  // An expiry equal to the block time no longer counts, one second later does, and zero or a
  // negative value means no expiry.
  for (const Case c : {Case{now, false}, Case{now + 1, true}, Case{0, true}, Case{-1, true},
                       Case{now - 1, false}}) {
    v1::Intent i = testing::paidIntent("intent_e", owner_);
    i.set_expires_at_unix(c.expires);
    // The intent is judged as passed in, before it is stored. The second check below reads the
    // stored header, and both must agree.
    EXPECT_EQ(
        k().receiptCountsForRewardsFromIntent(ctx(), i, receiptOf("intent_e", 0, 0, m1_, "a", 1)),
        c.counts)
        << c.expires;
    putIntent(i);
    EXPECT_EQ(k().receiptCountsForRewards(ctx(), receiptOf("intent_e", 0, 0, m1_, "a", 1)),
              c.counts)
        << c.expires;
  }
  // The intent is otherwise the paid one, so the status alone has to rule it out.
  for (const char* status : {"pending", "committing", "uploaded", "expired", "terminated"}) {
    v1::Intent i = testing::paidIntent("intent_s", owner_);
    i.set_status(status);
    putIntent(i);
    EXPECT_FALSE(k().intentForRewards(ctx(), "intent_s").counts) << status;
  }
  // An unknown intent is reported through found and is not an error.
  EXPECT_FALSE(k().intentForRewards(ctx(), "intent_none").found);
}

TEST_F(ReceiptTest, StoredBytesGoingToZeroReturnsADegradedMiner) {
  // The serving floor is read from the params, which the slashed cases need.
  ASSERT_TRUE(k().SetParams(ctx(), DefaultParams()));
  struct Case {
    const char* name;
    int64_t lastSlash;
    int64_t stakeKvl;
    const char* status;
  };
  // A miner never slashed returns even without a stake. One slashed before needs a stake that
  // meets the floor.
  const Case cases[] = {
      {"never slashed", 0, 0, "active"},
      {"slashed, stake above the floor", 100, 1000, "active"},
      {"slashed, stake below the floor", 100, 10, "degraded"},
  };
  int32_t shard = 0;
  for (const auto& c : cases) {
    v1::Miner m = testing::activeMiner(m1_);
    m.set_status(std::string(kMinerDegraded));
    m.set_consecutive_failures(4);
    m.set_last_slash_at_unix(c.lastSlash);
    m.set_capacity_penalty_bytes(77);
    if (c.stakeKvl > 0) m.set_stake(kvlWei(c.stakeKvl).value().toString());
    putMiner(m);
    const v1::MinerReceipt r = receiptOf("intent_p", 1, shard++, m1_, "ff", 10);
    // Adding 10 bytes and deleting them makes stored bytes fall to 0 within one call, which is
    // what triggers the recovery check.
    append(r);
    ASSERT_TRUE(k().DeleteReceipt(ctx(), r));
    v1::Miner after = miner(m1_);
    EXPECT_EQ(after.status(), c.status) << c.name;
    // The failure count is reset only together with the status, so the miner that stays degraded
    // keeps its 4.
    EXPECT_EQ(after.consecutive_failures(), c.status == std::string("active") ? 0u : 4u) << c.name;
    // The penalty goes in every case, because it depends on both counters being 0 and not on the
    // status.
    EXPECT_EQ(after.capacity_penalty_bytes(), 0u) << c.name;
  }

  // Losing used bytes alone leaves a degraded miner as it is.
  v1::Miner m = testing::activeMiner(m1_);
  m.set_status(std::string(kMinerDegraded));
  m.set_used_bytes(1000);
  m.set_stored_bytes(0);
  m.set_capacity_penalty_bytes(5);
  putMiner(m);
  // The stored delta is 0, so recovery is not considered although stored bytes are 0. The 990 used
  // bytes left also keep the penalty in place.
  ASSERT_TRUE(k().adjustMinerBytes(ctx(), m1_, -10, 0));
  EXPECT_EQ(miner(m1_).status(), "degraded");
  EXPECT_EQ(miner(m1_).used_bytes(), 990u);
  EXPECT_EQ(miner(m1_).capacity_penalty_bytes(), 5u);
}

TEST_F(ReceiptTest, CountersStopAtZeroAndTheDrainTargetOnlyGrows) {
  v1::Miner m = testing::activeMiner(m1_);
  m.mutable_drain()->set_active(true);
  // Five below the top, so a gain of 10 has to saturate instead of wrapping round to a small
  // target.
  m.mutable_drain()->set_target_bytes(UINT64_MAX - 5);
  m.set_used_bytes(UINT64_MAX - 1);
  putMiner(m);
  ASSERT_TRUE(k().adjustMinerBytes(ctx(), m1_, 10, 10));
  EXPECT_EQ(miner(m1_).used_bytes(), UINT64_MAX);
  EXPECT_EQ(miner(m1_).drain().target_bytes(), UINT64_MAX);
  // The int64 minimum takes off exactly 2^63, which plain negation could not express. Stored bytes
  // go from 10 by -20 and stop at 0.
  ASSERT_TRUE(k().adjustMinerBytes(ctx(), m1_, INT64_MIN, -20));
  EXPECT_EQ(miner(m1_).stored_bytes(), 0u);
  EXPECT_EQ(miner(m1_).drain().target_bytes(), UINT64_MAX);
  EXPECT_EQ(miner(m1_).used_bytes(), UINT64_MAX - (uint64_t{1} << 63));
  // Unknown miners and empty addresses are no error.
  EXPECT_TRUE(k().adjustMinerBytes(ctx(), bech(0x55), 10, 10));
  EXPECT_TRUE(k().adjustMinerBytes(ctx(), "", 10, 10));
  // Adjusting an unknown miner must not create a record for it.
  EXPECT_FALSE(k().GetMiner(ctx(), bech(0x55)));
}

TEST_F(ReceiptTest, DrainTargetRisesByEachGainAndKeepsItsValueOnLoss) {
  struct Case {
    const char* name;
    bool draining;
    int64_t usedDelta, storedDelta;
    uint64_t target;
  };
  // From a target of 1000 and 5000 stored bytes.
  const Case cases[] = {
      {"gain", true, 300, 300, 1300},
      {"one byte", true, 1, 1, 1001},
      {"stored gain alone", true, 0, 250, 1250},
      {"loss", true, -200, -200, 1000},
      {"loss of everything", true, -5000, -5000, 1000},
      {"used bytes alone", true, 300, 0, 1000},
      {"not draining", false, 300, 300, 1000},
  };
  // Each case rewrites the miner, so no case builds on the result of another.
  for (const auto& c : cases) {
    v1::Miner m = testing::activeMiner(m1_);
    m.mutable_drain()->set_active(c.draining);
    m.mutable_drain()->set_target_bytes(1000);
    // Migrated bytes are set to check that adjusting the counters leaves drain progress alone.
    m.mutable_drain()->set_migrated_bytes(40);
    m.set_used_bytes(5000);
    m.set_stored_bytes(5000);
    putMiner(m);
    ASSERT_TRUE(k().adjustMinerBytes(ctx(), m1_, c.usedDelta, c.storedDelta)) << c.name;
    const v1::Miner after = miner(m1_);
    EXPECT_EQ(after.drain().target_bytes(), c.target) << c.name;
    EXPECT_EQ(after.drain().migrated_bytes(), 40u) << c.name;
    // The largest loss is 5000, so the sum is never negative and the cast is exact.
    EXPECT_EQ(after.stored_bytes(), static_cast<uint64_t>(5000 + c.storedDelta)) << c.name;
  }

  // Through the receipt paths: a stored shard raises it, its deletion leaves it.
  v1::Miner m = testing::activeMiner(m1_);
  m.mutable_drain()->set_active(true);
  m.mutable_drain()->set_target_bytes(1000);
  putMiner(m);
  const v1::MinerReceipt r = receiptOf("intent_p", 0, 0, m1_, "aa", 120);
  append(r);
  // The starting 1000 plus the 120 bytes of the newly stored shard.
  EXPECT_EQ(miner(m1_).drain().target_bytes(), 1120u);
  append(receiptOf("intent_p", 0, 1, m1_, "AA", 120));  // the same shard: no stored gain
  EXPECT_EQ(miner(m1_).drain().target_bytes(), 1120u);
  // The second slot still holds the shard, so stored bytes fall to 0 only with the next deletion.
  // The target stays at 1120 through both.
  ASSERT_TRUE(k().DeleteReceipt(ctx(), r));
  ASSERT_TRUE(k().DeleteReceipt(ctx(), receiptOf("intent_p", 0, 1, m1_, "AA", 120)));
  EXPECT_EQ(miner(m1_).stored_bytes(), 0u);
  EXPECT_EQ(miner(m1_).drain().target_bytes(), 1120u);
}

TEST_F(ReceiptTest, SwitchingAnIntentOffAndOn) {
  // The owner needs a miner record here so that its stored bytes can be checked.
  putMiner(testing::activeMiner(owner_));
  append(receiptOf("intent_p", 0, 0, m1_, "aa", 100));
  // A second slot of the same shard, so switching must move 100 bytes for this miner and not 200.
  append(receiptOf("intent_p", 0, 1, m1_, "AA", 100));
  append(receiptOf("intent_p", 0, 2, m2_, "bb", 60));
  append(receiptOf("intent_p", 0, 3, owner_, "cc", 40));
  EXPECT_EQ(miner(m1_).stored_bytes(), 100u);

  ASSERT_TRUE(k().adjustIntentStoredBytes(ctx(), "intent_p", false));
  EXPECT_EQ(miner(m1_).stored_bytes(), 0u);
  EXPECT_EQ(miner(m2_).stored_bytes(), 0u);
  // The receipts are still held, so used bytes keep both slots.
  EXPECT_EQ(miner(m1_).used_bytes(), 200u);
  // Both slots are still referenced, but neither counts any longer.
  EXPECT_EQ(**k().getMinerShardRef(ctx(), m1_, "intent_p", "aa"), (ShardRef{2, 0}));
  // References that are already off report no change, so a repeat subtracts nothing.
  ASSERT_TRUE(k().adjustIntentStoredBytes(ctx(), "intent_p", false));  // already off
  EXPECT_EQ(miner(m1_).stored_bytes(), 0u);

  ASSERT_TRUE(k().adjustIntentStoredBytes(ctx(), "intent_p", true));
  EXPECT_EQ(miner(m1_).stored_bytes(), 100u);
  EXPECT_EQ(miner(m2_).stored_bytes(), 60u);
  EXPECT_EQ(miner(owner_).stored_bytes(), 0u);
  // Switching on skips the owner, whose reference stays held but inactive.
  EXPECT_EQ(**k().getMinerShardRef(ctx(), owner_, "intent_p", "cc"), (ShardRef{1, 0}));
  ASSERT_TRUE(k().adjustIntentStoredBytes(ctx(), "intent_p", true));  // already on
  EXPECT_EQ(miner(m1_).stored_bytes(), 100u);
}

TEST_F(ReceiptTest, BatchWritesEachMinerOnceAtTheEnd) {
  v1::Intent uploading = testing::paidIntent("intent_b", owner_);
  uploading.set_status(std::string(kIntentPending));
  // One segment of 400 bytes makes four shards of 100: three for the first miner and one for the
  // second.
  uploading.set_file_size(400);
  uploading.set_segment_size(400);
  for (int32_t s = 0; s < 4; ++s) {
    v1::StorageAssignment* a = uploading.add_assignments();
    a->set_miner_address(s < 3 ? m1_ : m2_);
    a->set_shard_index(s);
  }
  putIntent(uploading);
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), nullptr, uploading));
  EXPECT_EQ(miner(m1_).reserved_bytes(), 300u);
  // Read after the reservation was made, so that writing the record back keeps its reserved bytes.
  v1::Miner m2 = miner(m2_);
  // The failures and the suspension have to disappear once the batch delivers a receipt to this
  // miner.
  m2.set_delivery_failures(3);
  m2.set_delivery_suspend_until_unix(99);
  putMiner(m2);

  ReceiptBatch batch;
  for (int32_t s = 0; s < 4; ++s) {
    auto r = k().appendReceipt(
        ctx(), receiptOf("intent_b", 0, s, s < 3 ? m1_ : m2_, fmt::format("h{}", s), 100),
        &uploading, &batch);
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(miner(m1_).used_bytes(), 0u);  // nothing counts for rewards yet: all deferred
  // Three receipts of 100 bytes wait here as one sum, with the matching release of 300 beside it.
  EXPECT_EQ(batch.used.at(m1_), 300);
  EXPECT_EQ(batch.reserved.at(m1_), -300);
  // Applies the sums: used bytes go from 0 to 300 and reserved bytes from 300 to 0.
  ASSERT_TRUE(k().applyReceiptBatch(ctx(), &batch));
  EXPECT_EQ(miner(m1_).used_bytes(), 300u);
  EXPECT_EQ(miner(m1_).reserved_bytes(), 0u);
  EXPECT_EQ(miner(m2_).used_bytes(), 100u);
  EXPECT_EQ(miner(m2_).delivery_failures(), 0u);
  EXPECT_EQ(miner(m2_).delivery_suspend_until_unix(), 0);
  EXPECT_TRUE(k().segmentHasReceipt(ctx(), "intent_b", 0));
  // Segment counts are not deferred: each append adds its slot, four in all.
  EXPECT_EQ(*k().indexes().receiptSegments.get(ctx(), {"intent_b", 0}), SegmentReceiptCount{4});
  // A null batch is accepted and does nothing.
  EXPECT_TRUE(k().applyReceiptBatch(ctx(), nullptr));
}

TEST_F(ReceiptTest, UndecodableSlotIsOverwrittenWithNothingToUndo) {
  // Bytes that do not decode as a receipt occupy the slot, so the append finds it taken but has no
  // previous holder to charge back.
  kv().set(receiptKey("intent_p", 2, 0), Bytes{0xff, 0xff});
  EXPECT_FALSE(k().GetReceipt(ctx(), "intent_p", 2, 0));
  append(receiptOf("intent_p", 2, 0, m1_, "aa", 100));
  EXPECT_EQ(miner(m1_).used_bytes(), 100u);
  // Not a new slot: no ordinal and no segment count.
  EXPECT_EQ(*k().indexes().receiptSequence.peek(ctx()), 0u);
  EXPECT_FALSE(k().segmentHasReceipt(ctx(), "intent_p", 2));

  std::vector<std::string> walked;
  // A second undecodable record shows that the walk passes over it instead of stopping.
  kv().set(receiptKey("intent_p", 3, 0), Bytes{0xff});
  k().IterateReceipts(ctx(), [&](const v1::MinerReceipt& r) {
    walked.push_back(r.shard_hash());
    return false;
  });
  EXPECT_EQ(walked, std::vector<std::string>{"aa"});
}

TEST_F(ReceiptTest, ClearDeliveryHealth) {
  v1::Miner m = testing::activeMiner(m1_);
  m.set_delivery_failures(2);
  m.set_last_delivery_failure_at_unix(5);
  m.set_delivery_suspend_until_unix(6);
  putMiner(m);
  ASSERT_TRUE(k().clearDeliveryHealth(ctx(), m1_));
  EXPECT_EQ(miner(m1_).delivery_failures(), 0u);
  EXPECT_EQ(miner(m1_).last_delivery_failure_at_unix(), 0);
  EXPECT_EQ(miner(m1_).delivery_suspend_until_unix(), 0);
  // A miner without a record is no error here either.
  EXPECT_TRUE(k().clearDeliveryHealth(ctx(), bech(0x44)));
}

}  // namespace
}  // namespace korvel::storage
