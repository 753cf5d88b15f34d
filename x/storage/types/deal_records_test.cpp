/*
 * Checks the derived values of deal records against literal texts and numbers, so a changed
 * separator, default or status group shows up here. The last test covers the seed and epoch texts
 * of the miner records.
 */
#include "x/storage/types/deal_records.h"

#include <gtest/gtest.h>

#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

// The drain id is built from a finished repair id, giving "drain:" in front of the same three
// parts.
TEST(DealRecords, TaskIds) {
  const std::string intent = "intent_" + std::string(64, 'a');
  EXPECT_EQ(DeleteTaskID(intent, 2, 5), intent + ":2:5");
  EXPECT_EQ(RepairTaskID(intent, 0, 11), intent + ":0:11");
  EXPECT_EQ(DrainDeleteTaskID(RepairTaskID(intent, 2, 5)), "drain:" + intent + ":2:5");
}

TEST(DealRecords, AccessStatusFollowsEncryption) {
  v1::Intent intent;
  EXPECT_EQ(AccessStatusFor(intent), "public");
  intent.mutable_encryption();  // present, even with empty fields
  EXPECT_EQ(AccessStatusFor(intent), "private");
}

// Setting one field makes the policy present, so the missing parity count reads as 0 and is not
// filled up to 2.
TEST(DealRecords, AbsentErasureMeansFourAndTwo) {
  v1::Intent intent;
  EXPECT_EQ(EffectiveErasure(intent).data_shards(), 4u);
  EXPECT_EQ(EffectiveErasure(intent).parity_shards(), 2u);
  intent.mutable_erasure()->set_data_shards(3);
  EXPECT_EQ(EffectiveErasure(intent).data_shards(), 3u);
  EXPECT_EQ(EffectiveErasure(intent).parity_shards(), 0u);
}

// Covers a difference in case, a different last character, and a text that is one character short.
TEST(DealRecords, ReceiptCommitmentComparesWithoutCase) {
  v1::MinerReceipt r;
  r.set_shard_hash("ab12cd");
  r.set_sector_commitment("AB12Cd");
  EXPECT_TRUE(ReceiptCommitmentMatchesShard(r));
  r.set_sector_commitment("ab12ce");
  EXPECT_FALSE(ReceiptCommitmentMatchesShard(r));
  r.set_sector_commitment("ab12c");
  EXPECT_FALSE(ReceiptCommitmentMatchesShard(r));
}

// Goes through all seven intent statuses, three that hold a reservation and four that do not.
TEST(DealRecords, StatusSets) {
  for (auto s : {kIntentPending, kIntentCommitting, kIntentUploaded}) {
    EXPECT_TRUE(HoldsCapacityReservation(s)) << s;
  }
  for (auto s : {kIntentFinalized, kIntentExpired, kIntentTerminated, kIntentSettled}) {
    EXPECT_FALSE(HoldsCapacityReservation(s)) << s;
  }
  for (auto s : {kRepairOpen, kRepairPending, kRepairClaimed}) EXPECT_TRUE(IsLiveRepairStatus(s));
  for (auto s : {kRepairCompleted, kRepairExpired, std::string_view("")}) {
    EXPECT_FALSE(IsLiveRepairStatus(s));
  }
}

// Seeds are lower-case hex without leading zeros, so 0x00ab gives "ab"; epoch numbers are decimal.
TEST(MinerRecords, SeedAndEpochTexts) {
  EXPECT_EQ(ChallengeSeedText(0), "0");
  EXPECT_EQ(ChallengeSeedText(0x00ab), "ab");
  EXPECT_EQ(ChallengeSeedText(UINT64_MAX), "ffffffffffffffff");
  EXPECT_EQ(EpochID(1), "epoch_1");
}

}  // namespace
}  // namespace korvel::storage
