/*
 * Fixes the byte layout of the economy keys and the encoding of three economy records. Key tests
 * compare against literal bytes, since a changed layout would no longer find records stored under
 * the old one. Codec tests encode a nearly empty record and decode it again, which shows what is
 * written for fields nobody set.
 */
#include "x/storage/types/economy_records.h"

#include <string>

#include <gtest/gtest.h>

#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/session.pb.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

TEST(EconomyRecordIds, SessionIdsCountUp) {
  EXPECT_EQ(SessionID(1), "session_1");
  EXPECT_EQ(SessionID(18446744073709551615ULL), "session_18446744073709551615");
}

// Day 0x0102 has two different bytes, so a reversed byte order would fail.
TEST(EconomyRecordKeys, PrefixThenParts) {
  EXPECT_EQ(singletonKey(kRewardPoolsKey), Bytes{0x11});
  EXPECT_EQ(singletonKey(kEpochDistributionKey), Bytes{0x5b});
  EXPECT_EQ(MiningRewardBucketKey("m1", 0x0102),
            (Bytes{0x21, 'm', '1', 0x00, 0, 0, 0, 0, 0, 0, 0x01, 0x02}));
  EXPECT_EQ(EpochWeightKey(7), (Bytes{0x5a, 0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(UploadSessionKey("session_3"), toBytes("\x54session_3"));
  // The literal is split because a hex escape takes in every hex digit that follows, and the "e"
  // of "env_1" is one. "\x54session_3" needs no split, as "s" is not a hex digit.
  EXPECT_EQ(KeyEnvelopeKey("env_1"), toBytes("\x0b"
                                             "env_1"));
  EXPECT_EQ(DataLossCompensationKey("i9"), toBytes("\x5ci9"));
  EXPECT_EQ(FreeProofAttemptKey("a"), toBytes("\x50"
                                              "a"));
  EXPECT_EQ(FreeAnnounceAttemptKey("a"), toBytes("\x5d"
                                                 "a"));
  EXPECT_EQ(FreeMaintenanceAttemptKey("a"), toBytes("\x64"
                                                    "a"));
}

// 255 ends in 00 ff and 256 in 01 00; written little-endian, the later day would sort first.
TEST(EconomyRecordKeys, BucketsOfOneMinerSortByDayUnderItsPrefix) {
  Bytes prefix = MiningRewardBucketMinerPrefix("m1");
  Bytes early = MiningRewardBucketKey("m1", 255);
  Bytes late = MiningRewardBucketKey("m1", 256);
  EXPECT_LT(early, late);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), late.begin()));
  // Another miner whose address extends this one's is not under the prefix.
  Bytes other = MiningRewardBucketKey("m10", 1);
  EXPECT_FALSE(std::equal(prefix.begin(), prefix.end(), other.begin()));
}

// Counts the length-delimited fields of a flat record whose text is "0".
int zeroTextFields(const Bytes& wire) {
  int count = 0;
  for (size_t i = 0; i < wire.size();) {
    if ((wire[i] & 7) != 2 || i + 1 >= wire.size()) return -1;
    size_t len = wire[i + 1];
    if (i + 2 + len > wire.size()) return -1;
    if (len == 1 && wire[i + 2] == '0') ++count;
    i += 2 + len;
  }
  return count;
}

TEST(EconomyRecordCodec, EveryAmountIsWrittenEvenWhenZero) {
  Bytes pools = encodeRecord(v1::RewardPools());
  EXPECT_EQ(zeroTextFields(pools), 10);
  // Each zero takes three bytes (tag, length 1, "0"), so 30 bytes leave no room for anything else.
  EXPECT_EQ(pools.size(), 10u * 3);

  v1::RewardPools back;
  ASSERT_TRUE(decodeRecord(pools, back));
  EXPECT_EQ(back.storage_fee_pool(), "0");  // written zero reads back as a set zero
}

TEST(EconomyRecordCodec, KeyEnvelopeWithoutKdfOmitsIt) {
  v1::KeyEnvelope envelope;
  envelope.set_envelope_id("env_1");
  Bytes wire = encodeRecord(envelope);
  v1::KeyEnvelope back;
  ASSERT_TRUE(decodeRecord(wire, back));
  EXPECT_FALSE(back.has_kdf());
  // 0x0a is field 1 with a length, 0x05 the length of "env_1"; seven bytes in all, with no trace
  // of the absent kdf.
  EXPECT_EQ(wire, toBytes("\x0a\x05"
                          "env_1"));
}

// No snapshot is set before encoding, yet the decoded session has one with its amounts at "0".
TEST(EconomyRecordCodec, UploadSessionAlwaysCarriesItsFeeSnapshot) {
  v1::UploadSession session;
  session.set_session_id("session_1");
  v1::UploadSession back;
  ASSERT_TRUE(decodeRecord(encodeRecord(session), back));
  ASSERT_TRUE(back.has_fee_snapshot());
  EXPECT_EQ(back.fee_snapshot().base_fee_per_byte_per_day(), "0");
  EXPECT_EQ(back.total_locked(), "0");
}

}  // namespace
}  // namespace korvel::storage
