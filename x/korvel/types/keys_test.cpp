/*
 * Pins the exact bytes of the store keys as hex literals, because entries already stored under a
 * key can be found only while its layout stays the same. Further tests cover the scan prefixes and
 * the way back from a time key to its parts.
 */
#include "x/korvel/types/keys.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel::moderation {
namespace {

TEST(ModerationKeys, GoldenBytesOfEveryPrefix) {
  EXPECT_EQ(hexEncode(RecordKey("i1")), "016931");
  EXPECT_EQ(hexEncode(BlacklistKey("i1")), "026931");
  EXPECT_EQ(hexEncode(ReportKey("r1")), "037231");
  EXPECT_EQ(hexEncode(DepositKey("kv1a")), "046b763161");
  // Time then id, with no separator between them.
  EXPECT_EQ(hexEncode(PayloadExpiryKey(0x0102030405060708, "r1")), "0501020304050607087231");
  // Reads as 06, then "i1" (69 31), the 00 separator and "r1" (72 31).
  EXPECT_EQ(hexEncode(ReportByIntentKey("i1", "r1")), "066931007231");
  EXPECT_EQ(hexEncode(ReportByReporterKey("kv1a", "r1")), "076b763161007231");
  EXPECT_EQ(hexEncode(ReportByStatusKey("pending", "r1")), "0870656e64696e67007231");
  EXPECT_EQ(hexEncode(RecordByStatusKey("active", "i1")), "09616374697665006931");
  // 1700000000 is 0x6553f100, padded on the left to eight bytes; the id follows at once.
  EXPECT_EQ(hexEncode(FreezeExpiryKey(1700000000, "i1")), "0a000000006553f1006931");
  EXPECT_EQ(hexEncode(SingletonKey(kParamsKey)), "10");
  EXPECT_EQ(hexEncode(SingletonKey(kReportCounterKey)), "11");
  EXPECT_EQ(hexEncode(SingletonKey(kIndexReadyKey)), "12");
}

TEST(ModerationKeys, ScanPrefixesEndWithTheSeparator) {
  EXPECT_EQ(hexEncode(ReportByIntentScanPrefix("i1")), "06693100");
  EXPECT_EQ(hexEncode(ReportByReporterScanPrefix("kv1a")), "076b76316100");
  EXPECT_EQ(hexEncode(ReportByStatusScanPrefix("pending")), "0870656e64696e6700");
  EXPECT_EQ(hexEncode(RecordByStatusScanPrefix("active")), "0961637469766500");
  // "i1" does not reach the entries of "i10".
  const Bytes other = ReportByIntentKey("i10", "r1");
  const Bytes scan = ReportByIntentScanPrefix("i1");
  // Compares the four scan bytes with the start of the longer key; they part at the fourth, 00
  // against 30.
  EXPECT_FALSE(std::equal(scan.begin(), scan.end(), other.begin()));
}

TEST(ModerationKeys, TimeKeysParseBack) {
  EXPECT_EQ(parseTimeKey(FreezeExpiryKey(1700000000, "intent_1")),
            (TimeKey{1700000000, "intent_1"}));
  EXPECT_EQ(parseTimeKey(PayloadExpiryKey(5, "rep_x")), (TimeKey{5, "rep_x"}));
  // The shortest key that parses: nine bytes with nothing left for the id.
  EXPECT_EQ(parseTimeKey(FreezeExpiryKey(5, "")), (TimeKey{5, ""}));
  EXPECT_EQ(parseTimeKey(Bytes{kFreezeExpiryPrefix, 1}), std::nullopt);
}

}  // namespace
}  // namespace korvel::moderation
