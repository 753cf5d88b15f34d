// Golden bytes of the store layout: one key of every form, built by its one helper.

#include "x/storage/keeper/core/keys.h"

#include <gtest/gtest.h>

#include "korvel/storage/v1/economy.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

using testing::KeeperTest;

// One expected layout: the name only labels a failure, and hex is the whole key in lowercase,
// prefix included.
struct Golden {
  const char* name;
  Bytes key;
  const char* hex;
};

// Each row pins the exact bytes of one key, so a changed prefix, separator or number width fails
// here before it can strand stored records. Most rows use "ab", whose bytes are 61 62, to make the
// parts easy to see. The numbers show the byte order: 258 is 0x0102 and ends in 01 02, day 19700
// is 0x4cf4, and hour 472222 is 0x7349e. The row with an empty id shows that a time index key
// keeps its 0x00 even when nothing follows.
TEST(StoreKeys, EveryRawLayoutHasFixedBytes) {
  const Golden cases[] = {
      // prefix + id
      {"intent", intentKey("ab"), "016162"},
      {"miner", minerKey("ab"), "026162"},
      {"provider", providerKey("ab"), "036162"},
      {"challenge", challengeKey("ab"), "066162"},
      {"proof", proofKey("ab"), "076162"},
      {"repair task", repairTaskKey("ab"), "096162"},
      {"collection", collectionKey("ab"), "0a6162"},
      {"key envelope", KeyEnvelopeKey("ab"), "0b6162"},
      {"data record", dataRecordKey("ab"), "0d6162"},
      {"pending count", pendingCountKey("ab"), "356162"},
      {"pending bytes", pendingBytesKey("ab"), "366162"},
      {"delete task", deleteTaskKey("ab"), "3b6162"},
      {"purge progress", purgeProgressKey("ab"), "4c6162"},
      {"free proof", FreeProofAttemptKey("ab"), "506162"},
      {"upload session", UploadSessionKey("ab"), "546162"},
      {"data-loss compensation", DataLossCompensationKey("ab"), "5c6162"},
      {"free announce", FreeAnnounceAttemptKey("ab"), "5d6162"},
      {"pending duty txs", pendingDutyTxKey("ab"), "636162"},
      {"free maintenance", FreeMaintenanceAttemptKey("ab"), "646162"},
      {"repair shard failures", RepairShardFailureKey("ab", 1, 2), "3961623a313a32"},
      // receipts: the numbers as unsigned 32-bit
      {"receipt", receiptKey("ab", 1, 2),
       "0461620000000001"
       "00000002"},
      {"receipt negative", receiptKey("ab", -1, 0), "04616200ffffffff00000000"},
      // two texts
      {"collection record", collectionRecordKey("ab", "c"), "0e61620063"},
      {"user collection", userCollectionKey("ab", "c"), "0f61620063"},
      {"miner delete task", minerDeleteTaskKey("ab", "c"), "3c61620063"},
      {"user session", userSessionKey("ab", "c"), "5661620063"},
      {"session client ref", sessionClientRefKey("ab", "c"), "5961620063"},
      {"agent session", agentSessionKey("ab", "c"), "5e61620063"},
      {"delegated revocation", delegatedRevocationKey("ab", "c"), "6761620063"},
      {"mining reward bucket", MiningRewardBucketKey("ab", 3), "216162000000000000000003"},
      {"vesting prune", VestingPruneKey(9, "ab", 3),
       "5300000000000000090061620000000000"
       "00000003"},
      // time indexes
      {"upload deadline", uploadDeadlineKey(0x0102030405060708, "ab"),
       "3201020304050607"
       "08006162"},
      {"billing expiry", billingExpiryKey(1, "ab"), "330000000000000001006162"},
      {"delete task deadline", deleteTaskDeadlineKey(1, "ab"), "3d0000000000000001006162"},
      {"miner fee release", minerFeeReleaseKey(1, "ab"), "400000000000000001006162"},
      {"challenge deadline", challengeDeadlineKey(1, "ab"), "460000000000000001006162"},
      {"repair deadline", repairDeadlineKey(1, "ab"), "470000000000000001006162"},
      {"retention", retentionKey(1, "ab"), "480000000000000001006162"},
      {"permanent subsidy", permanentSubsidyKey(1, "ab"), "4a0000000000000001006162"},
      {"empty id", uploadDeadlineKey(1, ""), "32000000000000000100"},
      // time without separator
      {"miner redeem", minerRedeemKey(258, "ab"), "4500000000000001026162"},
      {"session expiry", sessionExpiryKey(258, "ab"), "5700000000000001026162"},
      // numbers
      {"network capacity day", networkCapacityDayKey(19700), "430000000000004cf4"},
      {"epoch weight", EpochWeightKey(2), "5a0000000000000002"},
      {"delivery report hour", deliveryReportHourKey(472222), "69000000000007349e"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every changed layout by name.
  for (const auto& c : cases) EXPECT_EQ(hexEncode(c.key), c.hex) << c.name;
}

// The constants are written out next to their hex, so renumbering one by accident shows up even if
// every caller still compiles. Several of them, such as the epoch and reward pool keys, are
// declared with the types and not in keys.h.
TEST(StoreKeys, SingletonsAreTheirPrefixByte) {
  const std::pair<uint8_t, const char*> cases[] = {
      {kParamsKey, "10"},
      {kRewardPoolsKey, "11"},
      {kIntentCounterKey, "12"},
      {kEpochKey, "14"},
      {kCollectionCounterKey, "15"},
      {kRecordCounterKey, "16"},
      {kTokenomicsMarkerKey, "17"},
      {kFoundationAddressKey, "18"},
      {kRetrievalAddressKey, "19"},
      {kTokensReleasedKey, "1a"},
      {kAirdropAddressKey, "1b"},
      {kFoundationMigrationKey, "1c"},
      {kEpochMiningBudgetKey, "20"},
      {kSolvencyBaselineKey, "3f"},
      {kSolvencyLedgerVersionKey, "41"},
      {kReceiptCommitmentMigrationKey, "42"},
      {kEmissionRampStartKey, "44"},
      {kContentPinningMigrationKey, "49"},
      {kCancellationFeeMigrationKey, "4b"},
      {kPendingReleaseMigrationKey, "4d"},
      {kReservedAssignmentsMigrationKey, "4e"},
      {kSlashPolicyMigrationKey, "4f"},
      {kVestingLiabilityKey, "51"},
      {kVestingLiabilityBuiltKey, "52"},
      {kSessionCounterKey, "55"},
      {kAllowanceFromKey, "58"},
      {kEpochDistributionKey, "5b"},
      {kGasAgentMigrationKey, "5f"},
      {kNetworkStoredWeightKey, "60"},
      {kAuditWeightKey, "61"},
      {kChallengeGenStateKey, "62"},
      {kEmissionDecayAnchorKey, "65"},
      {kEmissionYearStateKey, "66"},
      {kProbeGenStateKey, "68"},
      {kDeliveryHealthMigrationKey, "6a"},
  };
  for (const auto& [key, hex] : cases) EXPECT_EQ(hexEncode(singletonKey(key)), hex);
}

TEST(StoreKeys, ParsersInvertTheBuilders) {
  EXPECT_EQ(parseIdKey(kIntentPrefix, intentKey("intent_x")), "intent_x");
  // The same bytes under another expected prefix must give nothing, or an intent could be taken
  // for a miner.
  EXPECT_FALSE(parseIdKey(kMinerPrefix, intentKey("intent_x")));

  // The builder takes signed indexes but the parsed parts are unsigned, so -1 comes back as
  // 0xffffffff.
  EXPECT_EQ(parseReceiptKey(receiptKey("ab", -1, 7)), (ReceiptKeyParts{"ab", 0xffffffff, 7}));
  // An empty id gives the shortest valid receipt key: 1 + 0 + 1 + 8 = 10 bytes.
  EXPECT_EQ(parseReceiptKey(receiptKey("", 0, 0)), (ReceiptKeyParts{"", 0, 0}));
  EXPECT_FALSE(parseReceiptKey(*hexDecode("046162000000000100")));          // one byte short
  // The key has 11 bytes, so the separator is expected at byte 2, where 0x62 stands.
  EXPECT_FALSE(parseReceiptKey(*hexDecode("0461620100000001000000")));      // no separator
  // Here the separator check passes: of 13 bytes, byte 4 is 0x00. The key fails only because the
  // id before it, 61 00 62, contains a zero byte.
  EXPECT_FALSE(parseReceiptKey(*hexDecode("04610062000000000100000002")));  // 0x00 in the id

  // The colon in the task id is ordinary text; only 0x00 splits the pair.
  auto pair = parsePairKey(kMinerDeleteTaskPrefix, minerDeleteTaskKey("m", "t:1"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "m");
  EXPECT_EQ(pair->second, "t:1");
  // There is a first text but no 0x00 after it, so the key cannot be split.
  EXPECT_FALSE(parsePairKey(kMinerDeleteTaskPrefix, *hexDecode("3c6d")));

  // Negative times survive the round trip through the unsigned 8-byte form.
  EXPECT_EQ(parseTimeIndexKey(kRetentionPrefix, retentionKey(-5, "i")), (TimeIndexEntry{-5, "i"}));
  EXPECT_EQ(parseTimeIndexKey(kUploadDeadlinePrefix, uploadDeadlineKey(9, "")),
            (TimeIndexEntry{9, ""}));
  // The key stops after the time: 9 bytes, one short of the separator that even an empty id needs.
  EXPECT_FALSE(parseTimeIndexKey(kUploadDeadlinePrefix, *hexDecode("320000000000000009")));
  // The length is enough at 10 bytes, but byte 9 is 0x01 where the separator must be.
  EXPECT_FALSE(parseTimeIndexKey(kUploadDeadlinePrefix, *hexDecode("32000000000000000901")));

  EXPECT_EQ(parseTimeTailKey(kMinerRedeemPrefix, minerRedeemKey(3, "korvel1x")),
            (TimeIndexEntry{3, "korvel1x"}));
  // Two bytes cannot hold the prefix and an 8-byte time, so the parser must refuse before loading
  // the number.
  EXPECT_FALSE(parseTimeTailKey(kMinerRedeemPrefix, *hexDecode("4500")));
  EXPECT_EQ(parseNumberKey(kNetworkCapacityDayPrefix, networkCapacityDayKey(42)), 42u);
  // One extra byte after the number is refused, although the first 9 bytes alone would parse as
  // 42.
  EXPECT_FALSE(parseNumberKey(kNetworkCapacityDayPrefix, *hexDecode("43000000000000002a00")));
}

// One key of each index collection, written through the collection the keeper binds.
TEST_F(KeeperTest, IndexCollectionsHaveFixedBytes) {
  const Indexes& idx = k().indexes();
  // The same slot goes into several collections, so its encoding can be compared between them: 61
  // 62 00 for the id, then two 4-byte numbers.
  const ReceiptSlot slot{"ab", 1, 2};
  auto c = ctx();
  // This collection maps a slot to its ordinal; receiptsByOrdinal below maps the same ordinal 7
  // back to the slot.
  ASSERT_TRUE(idx.receiptOrdinals.set(c, slot, 7));
  ASSERT_TRUE(idx.receiptSequence.set(c, 8));
  ASSERT_TRUE(idx.intentsByUser.set(c, {"u", "i"}));
  ASSERT_TRUE(idx.intentsByFileRoot.set(c, {"r", "i"}));
  ASSERT_TRUE(idx.receiptsByIntent.set(c, slot));
  ASSERT_TRUE(idx.receiptsByShard.set(c, {"h", slot}));
  ASSERT_TRUE(idx.receiptsByOrdinal.set(c, 7, slot));
  ASSERT_TRUE(idx.receiptSegments.set(c, {"ab", 3}, {1}));
  // The two numbers form the value and the three texts the key. They are given as 2 then 1 so that
  // swapped fields would show.
  ASSERT_TRUE(idx.minerShardRefs.set(c, {"m", "ab", "h"}, {2, 1}));
  ASSERT_TRUE(idx.challengesByEpoch.set(c, {"e", "c"}));
  ASSERT_TRUE(idx.challengesByMiner.set(c, {"m", "c"}));
  ASSERT_TRUE(idx.reservedIntents.set(c, "ab"));
  ASSERT_TRUE(idx.receiptsByMiner.set(c, {"m", slot}));
  ASSERT_TRUE(idx.drainingMiners.set(c, "m"));
  ASSERT_TRUE(idx.drainTasksByMiner.set(c, {"m", "t"}));
  ASSERT_TRUE(idx.envelopesByIntent.set(c, {"i", "e"}));
  ASSERT_TRUE(idx.envelopesByShare.set(c, {"s", "e"}));

  // Takes the whole store and not just the keys written above, so a stray or missing entry also
  // fails the comparison. The map sorts by hex, which makes the order of the writes irrelevant.
  std::map<std::string, std::string> got;
  for (const auto& [key, value] : dump()) got[hexEncode(key)] = hexEncode(value);
  // Text followed by another part ends in 0x00, while text at the end of a key does not: user "u"
  // and intent "i" give 22 75 00 69. Numbers have a fixed width and need no terminator.
  // Collections that only record membership store an empty value; the others store their numbers,
  // or a slot, as the value.
  const std::map<std::string, std::string> want = {
      {"20616200"
       "00000001"
       "00000002",
       "0000000000000007"},
      {"21", "0000000000000008"},
      {"22750069", ""},
      {"23720069", ""},
      {"24616200"
       "00000001"
       "00000002",
       ""},
      {"256800"
       "616200"
       "00000001"
       "00000002",
       ""},
      {"26"
       "0000000000000007",
       "616200"
       "00000001"
       "00000002"},
      {"27616200"
       "00000003",
       "00000001"},
      {"286d00"
       "616200"
       "68",
       "00000002"
       "00000001"},
      {"29650063", ""},
      {"2a6d0063", ""},
      {"2b6162", ""},
      {"2c6d00"
       "616200"
       "00000001"
       "00000002",
       ""},
      {"2e6d", ""},
      {"2f6d0074", ""},
      {"30690065", ""},
      {"31730065", ""},
  };
  EXPECT_EQ(got, want);
}

// The two collections that share 0x20 and 0x21 with the epoch mining budget and the mining
// reward buckets stay out of those records' way.
TEST_F(KeeperTest, CollectionsOnBudgetAndBucketPrefixesStayApart) {
  const Indexes& idx = k().indexes();
  auto c = ctx();
  // The smallest receiptOrdinals key is still longer than the budget's bare 0x20.
  ASSERT_TRUE(idx.receiptOrdinals.set(c, ReceiptSlot{"", 0, 0}, 0));
  // With an empty id the slot still adds its 0x00 and 8 bytes of indexes, so the key has 10 bytes.
  // A scan of 0x20 does see this entry, which is why the budget has to be read by its exact key.
  EXPECT_EQ(keysUnder(kEpochMiningBudgetKey), std::vector<std::string>{"20"
                                                                       "00"
                                                                       "0000000000000000"});
  EXPECT_FALSE(kv().has(singletonKey(kEpochMiningBudgetKey)));

  // The values run from 1 to 2^56 - 1, the largest whose first big-endian byte is still 0x00. At
  // 2^56 that byte would become 0x01 and the argument for failed decoding would no longer hold.
  for (uint64_t v : {uint64_t{1}, uint64_t{1} << 40, (uint64_t{1} << 56) - 1}) {
    ASSERT_TRUE(idx.receiptSequence.set(c, v));
    // The sequence is stored at the bare bucket prefix, so this reads the same entry that a scan
    // of all buckets would meet.
    auto raw = kv().get(singletonKey(kMiningRewardBucketPrefix));
    ASSERT_TRUE(raw);
    v1::MiningRewardBucket bucket;
    // A bucket reader that decodes each value must get a failure here; otherwise the sequence
    // number would pass for a reward bucket.
    EXPECT_FALSE(decodeRecord(*raw, bucket)) << v;
  }
  // A bucket scan of one miner, and a scan of every bucket, see no collection entry.
  const std::string miner = testing::bech(1);
  // The miner's address serves as the intent id, the case closest to a bucket key of that miner.
  // The entry still lies under 0x20, not 0x21.
  ASSERT_TRUE(idx.receiptOrdinals.set(c, ReceiptSlot{miner, 0, 0}, 1));
  // The one key under the bucket prefix is the sequence itself, left there by the loop above.
  EXPECT_TRUE(keysUnder(kMiningRewardBucketPrefix) == std::vector<std::string>{"21"});
  // The prefix of one miner is longer than the single byte 0x21, so the sequence key cannot match
  // it and the iterator starts out exhausted.
  auto minerBuckets = chain::prefixIterator(kv(), MiningRewardBucketMinerPrefix(miner));
  EXPECT_FALSE(minerBuckets->valid());
}

}  // namespace
}  // namespace korvel::storage
