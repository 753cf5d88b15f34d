/*
 * Tests the redemption sweep on queue entries and miner records written by the tests themselves.
 * The helper exiting() sets up the two halves that must agree, a miner's record and an entry at
 * the same time, while the stale cases file an entry that has no matching record. Times are
 * offsets from kT, so they show directly which entries a sweep finds due.
 */
#include "x/storage/keeper/payments/redeem.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chain/address.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/payments/payments_fixture.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace redeem_test {

using testing::bech;
constexpr int64_t kT = testing::kGenesisTime;

class RedeemTest : public testing::PaymentsTest {
 protected:
  void exiting(const std::string& address, int64_t redeemAt, int64_t stake) {
    v1::Miner m = testing::activeMiner(address);
    m.set_status(std::string(kMinerExiting));
    m.set_redeem_at_unix(redeemAt);
    m.set_stake(std::to_string(stake));
    putMiner(m);
    ASSERT_TRUE(indexMinerRedeem(k(), ctx(), redeemAt, address));
  }
  Result<int64_t> sweep(int64_t now, int64_t limit = 128) {
    return SweepMinerRedemptions(k(), ctx(), now, limit);
  }
};

TEST_F(RedeemTest, ADueStakeIsPaidBackAndTheScanStopsAtTheFirstLaterEntry) {
  // 100 covers both stakes, so the second miner stays unpaid because of its time alone.
  fundStorage(100);
  exiting(bech(0x11), kT, 40);
  exiting(bech(0x22), kT + 1, 60);
  auto n = sweep(kT);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(balance(testing::account(0x11)), 40);
  const v1::Miner done = miner(bech(0x11));
  EXPECT_EQ(done.status(), kMinerExited);
  EXPECT_EQ(done.stake(), "0");
  EXPECT_EQ(done.redeem_at_unix(), 0);
  auto e = events("korvel.storage.redeem_miner");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attributes,
            (std::vector<chain::Attribute>{{"miner", bech(0x11)}, {"stake_wei", "40"}}));
  EXPECT_EQ(keysUnder(kMinerRedeemPrefix).size(), 1u);
}

TEST_F(RedeemTest, AHundredAndThirtyDueEntriesTakeTwoBlocks) {
  // The last address byte runs from 1 to 130 and the times from kT - 200 to kT - 71, so the
  // entries are distinct and due together. Zero stakes need no funding.
  for (int i = 0; i < 130; ++i) {
    Bytes a(20, 0);
    a[18] = static_cast<uint8_t>(i / 256);
    a[19] = static_cast<uint8_t>(i % 256 + 1);
    exiting(chain::accAddressToBech32(a), kT - 200 + i, 0);
  }
  // Limits of 0 and -5 both fall back to 128, so the two sweeps pay 128 and then 130 - 128 = 2.
  auto first = sweep(kT, 0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 128);
  auto second = sweep(kT + 1, -5);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(events("korvel.storage.redeem_miner").size(), 130u);
}

TEST_F(RedeemTest, StaleAndEarlyEntries) {
  fundStorage(100);
  // Filed twice: the older entry waits while the miner's own time is later.
  exiting(bech(0x11), kT + 10, 5);
  ASSERT_TRUE(indexMinerRedeem(k(), ctx(), kT, bech(0x11)));
  // Gone, and no longer exiting.
  ASSERT_TRUE(indexMinerRedeem(k(), ctx(), kT, bech(0x33)));
  putMiner(testing::activeMiner(bech(0x44)));
  ASSERT_TRUE(indexMinerRedeem(k(), ctx(), kT, bech(0x44)));
  // Too short to carry a time (and first in key order).
  kv().set(Bytes{kMinerRedeemPrefix, 0x00}, Bytes{0x01});

  // Three entries at kT are due: those of 0x33 and 0x44 are dropped and the one of 0x11 waits. The
  // short key is removed without stopping the scan.
  auto n = sweep(kT + 5);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(keysUnder(kMinerRedeemPrefix),
            (std::vector<std::string>{hexEncode(minerRedeemKey(kT, bech(0x11))),
                                      hexEncode(minerRedeemKey(kT + 10, bech(0x11)))}));
  // The older entry is looked at first and still waits, then the one at kT + 10 pays. The
  // following sweep drops the older one because the miner has exited.
  n = sweep(kT + 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  n = sweep(kT + 11);
  ASSERT_TRUE(n);
  EXPECT_TRUE(keysUnder(kMinerRedeemPrefix).empty());
}

TEST_F(RedeemTest, AFailedPayoutEndsTheSweepWithWhatWasPaid) {
  // 20 covers two of the three stakes of 10; the third transfer fails and turns the whole result
  // into an error.
  fundStorage(20);
  exiting(bech(0x11), kT - 3, 10);
  exiting(bech(0x22), kT - 2, 10);
  exiting(bech(0x33), kT - 1, 10);
  auto n = sweep(kT);
  ASSERT_FALSE(n);
  EXPECT_EQ(events("korvel.storage.redeem_miner").size(), 2u);
  // The transfer comes before the record change, so the unpaid miner is still exiting.
  EXPECT_EQ(miner(bech(0x33)).status(), kMinerExiting);
}

}  // namespace
}  // namespace korvel::storage
