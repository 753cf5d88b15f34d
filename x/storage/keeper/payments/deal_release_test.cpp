/*
 * Tests booking, release and the gate against a keeper with two active miners. Most tests book a
 * deal with defer, call the release at chosen times around the 60-second windows, and compare the
 * amount returned with vesting, pending counters, events and queue keys. The gate and the clamping
 * of a miner's counter are also called directly. Times are offsets from kStart, so a deal filed at
 * kStart is first due at kStart + 60.
 */
#include "x/storage/keeper/payments/deal_release.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/hex.h"

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/payments/payments_fixture.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

using testing::bech;
constexpr int64_t kStart = testing::kGenesisTime;
constexpr int64_t kWindow = 60;  // the default epoch interval

class DealReleaseTest : public testing::PaymentsTest {
 protected:
  DealReleaseTest() {
    for (uint8_t f : {0x11, 0x22}) putMiner(testing::activeMiner(bech(f)));
  }
  // A failed release is reported with its error text and then counts as 0, so the test runs on.
  // Tests that want the failure call the function themselves.
  math::Int release(int64_t now) {
    auto r = releaseDeferredMinerFees(k(), ctx(), now);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(math::Int());
  }
};

// The shares 40, 60 and 0 come in unsorted; the zero one must leave no share, and the total must
// be 100.
TEST_F(DealReleaseTest, BookingSortsSharesCountsThemPendingAndFilesTheDeal) {
  v1::Intent deal = dealWithReceipts("intent_b", {});
  defer(deal, kStart, kStart, {{bech(0x22), 40}, {bech(0x11), 60}, {bech(0x33), 0}});
  ASSERT_EQ(deal.release_tranches_size(), 1);
  const auto& t = deal.release_tranches(0);
  EXPECT_EQ(t.end_unix(), kStart + kWindow);  // an empty schedule lasts one window
  ASSERT_EQ(t.shares_size(), 2);
  // The expected first address is found by comparing the texts, since their order need not follow
  // the bytes 0x11 and 0x22.
  EXPECT_EQ(t.shares(0).miner_address(), std::min(bech(0x11), bech(0x22)));
  EXPECT_EQ(pools().pending_miner_release(), "100");
  EXPECT_EQ(miner(bech(0x11)).pending_miner_release(), "60");
  EXPECT_TRUE(kv().has(minerFeeReleaseKey(kStart + kWindow, "intent_b")));
  auto e = events("korvel.storage.miner_fee_deferred");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(attr(e[0], "pending_miner_release_wei"), "100");

  // Nothing positive books nothing.
  v1::Intent other = dealWithReceipts("intent_c", {});
  // The end lies after the start here, so only the lack of a positive share can stop the booking.
  auto none = deferMinerFee(k(), ctx(), other, kStart, kStart + 10, {{bech(0x11), 0}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(other.release_tranches_size(), 0);
}

// Shares of 90 and 30 over three windows come to 30 and 10 a window. With the second miner held
// back, the pool's pending release goes 120, 90, 60 and then 0.
TEST_F(DealReleaseTest, EachEpochCloseReleasesTheWindowsReachedAndAHeldBackShareCatchesUp) {
  v1::Intent deal = dealWithReceipts("intent_r", {});
  defer(deal, kStart, kStart + 3 * kWindow, {{bech(0x11), 90}, {bech(0x22), 30}});
  // Read after the booking, so that writing the record back keeps the 30 just added to the miner's
  // pending release.
  v1::Miner degraded = miner(bech(0x22));
  degraded.set_status(std::string(kMinerDegraded));
  putMiner(degraded);
  clearEvents();

  // One second early the queue entry is not due, so the deal is not even looked at.
  EXPECT_EQ(release(kStart + kWindow - 1), 0);  // not filed before start + one window
  EXPECT_EQ(release(kStart + kWindow), 30);
  auto e = events("korvel.storage.miner_fee_released");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(attr(e[0], "amount_wei"), "30");
  EXPECT_EQ(attr(e[0], "tranche"), "1/1");
  EXPECT_EQ(attr(e[0], "window"), "1/3");
  EXPECT_EQ(vested(bech(0x11)), 30);
  EXPECT_EQ(pools().pending_miner_release(), "90");

  // The second window's target for the fit miner is 60, less the 30 already released.
  EXPECT_EQ(release(kStart + 2 * kWindow), 30);
  // The degraded miner recovers: at the last window it gets its whole share at once.
  degraded.set_status(std::string(kMinerActive));
  // Writing back the older copy is harmless to the books: nothing was released to this miner
  // meanwhile, so its pending 30 still holds.
  putMiner(degraded);
  // The 60 is the last 30 of the first miner plus the full 30 of the second, whose target is now
  // its whole share.
  EXPECT_EQ(release(kStart + 3 * kWindow + 1), 60);
  EXPECT_EQ(vested(bech(0x22)), 30);
  EXPECT_EQ(vested(bech(0x11)), 90);
  EXPECT_EQ(pools().pending_miner_release(), "0");
  EXPECT_EQ(miner(bech(0x11)).pending_miner_release(), "0");
  // Fully released: the deal is not filed again.
  EXPECT_TRUE(keysUnder(kMinerFeeReleasePrefix).empty());
}

// Calls the gate directly with a tranche that is built by hand and never attached to the deal, so
// that only the deal, the miner and the time vary.
TEST_F(DealReleaseTest, TheGateHoldsBackAFailingMinerAndReleasesADealWhoseBillingEnded) {
  const int64_t end = kStart + 3 * kWindow;
  v1::DealReleaseTranche tranche;
  tranche.set_start_unix(kStart);
  tranche.set_end_unix(end);
  tranche.set_total("90");
  auto* share = tranche.add_shares();
  share->set_miner_address(bech(0x11));
  share->set_share("90");
  struct Case {
    const char* name;
    std::string storageStatus;
    int64_t expiresAt;
    uint32_t failures;
    int64_t now;
    int64_t amount;
    const char* reason;
  };
  const std::string active(kStorageActive), expired(kStorageExpired);
  // The live case pays the first of three windows, 30 of 90. At the tranche's end an expired deal
  // pays all 90. The refused expired cases each miss one condition: the tranche has a second to
  // run, the expiry is a second ahead, or the expiry is 0.
  const Case cases[] = {
      {"live deal, fit miner", active, 0, 0, kStart + kWindow, 30, "ok"},
      {"a failing miner", active, 0, 1, kStart + kWindow, 0, "miner_failing"},
      {"billing ended with the tranche", expired, end, 0, end, 90, "ok"},
      {"billing ended, tranche still running", expired, kStart + kWindow, 0, end - 1, 0,
       "deal_not_active"},
      {"billing not yet over", expired, end + 1, 0, end, 0, "deal_not_active"},
      {"expired without an expiry", expired, 0, 0, end, 0, "deal_not_active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Intent deal = dealWithReceipts("intent_g", {});
    deal.set_storage_status(c.storageStatus);
    deal.set_expires_at_unix(c.expiresAt);
    // The gate reads the status and expiry from the intent it is given but asks the keeper about
    // the same deal by id, so both must hold the same state.
    putIntent(deal);
    v1::Miner m = miner(bech(0x11));
    // Set in every case, because the stored miner carries over from the case before.
    m.set_consecutive_failures(c.failures);
    putMiner(m);
    const ReleaseWindow w = DealReleaseWindowIndex(tranche, c.now, kWindow);
    // The index and count mean something only when ok is set, as in the release loop.
    ASSERT_TRUE(w.ok);
    const ReleaseDue due =
        dealReleaseGate(k(), ctx(), deal, tranche, *share, w.index, w.count, c.now);
    EXPECT_EQ(due.amount, c.amount);
    EXPECT_EQ(due.reason, c.reason);
  }
}

TEST_F(DealReleaseTest, AShortPoolFailsTheReleaseWithTheMismatch) {
  v1::Intent deal = dealWithReceipts("intent_s", {});
  defer(deal, kStart, kStart + kWindow, {{bech(0x11), 50}});
  // The tranche lasts one window, so all 50 fall due at once against a pool counter cut to 10.
  setPending(10);
  auto r = releaseDeferredMinerFees(k(), ctx(), kStart + kWindow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "pending_miner_release 10 cannot release 50: storage module solvency mismatch");
}

// The 50 are still unreleased, so it is the status alone that drops the deal, and the early exit
// must not file it again.
TEST_F(DealReleaseTest, ADealNoLongerFinalizedLeavesTheQueue) {
  v1::Intent deal = dealWithReceipts("intent_t", {});
  defer(deal, kStart, kStart + kWindow, {{bech(0x11), 50}});
  deal.set_status(std::string(kIntentTerminated));
  putIntent(deal);
  EXPECT_EQ(release(kStart + kWindow), 0);
  EXPECT_TRUE(keysUnder(kMinerFeeReleasePrefix).empty());
}

TEST_F(DealReleaseTest, OnlyTheLimitOfDueDealsIsTakenPerClose) {
  setParamsWith([](v1::Params& p) {
    p.set_boot_reward_bps(0);
    p.set_max_deal_releases_per_epoch(2);
  });
  // All three deals have the same deadline, so only the limit of 2 decides how many are taken.
  for (const char* id : {"intent_1", "intent_2", "intent_3"}) {
    v1::Intent deal = dealWithReceipts(id, {});
    defer(deal, kStart, kStart + kWindow, {{bech(0x11), 10}});
  }
  EXPECT_EQ(release(kStart + kWindow), 20);
  // The same time again: the third deal kept its entry, while the two paid in full were not filed
  // again.
  EXPECT_EQ(release(kStart + kWindow), 10);
}

TEST_F(DealReleaseTest, AnEpochNearTheTimeLimitFilesAtTheLimitInsteadOfInThePast) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  setParamsWith([](v1::Params& p) {
    p.set_boot_reward_bps(0);
    // The start plus this window exceeds the int64 range, so both the tranche end and the queue
    // deadline must stop at the maximum. A wrapped sum would be negative and due immediately.
    p.set_epoch_interval_seconds(kMax - 10);
  });
  v1::Intent open = dealWithReceipts("intent_o", {});
  defer(open, kStart, kStart, {{bech(0x11), 50}});
  EXPECT_EQ(open.release_tranches(0).end_unix(), kMax);
  EXPECT_EQ(keysUnder(kMinerFeeReleasePrefix),
            std::vector<std::string>{hexEncode(minerFeeReleaseKey(kMax, "intent_o"))});
  EXPECT_EQ(release(kStart + 1), 0);

  // A share held back at release is filed again one window on: at the limit.
  kv().remove(minerFeeReleaseKey(kMax, "intent_o"));
  // Moved by hand to a time already passed, because the entry at the maximum would not come due in
  // the next call.
  kv().set(minerFeeReleaseKey(kStart, "intent_o"), Bytes{0x01});
  v1::Miner degraded = miner(bech(0x11));
  degraded.set_status(std::string(kMinerDegraded));
  putMiner(degraded);
  EXPECT_EQ(release(kStart + 1), 0);
  // The new deadline is now plus the window, which saturates just as the first one did.
  EXPECT_EQ(keysUnder(kMinerFeeReleasePrefix),
            std::vector<std::string>{hexEncode(minerFeeReleaseKey(kMax, "intent_o"))});
}

TEST_F(DealReleaseTest, AnUnderflowOfAMinersPendingReleaseIsClampedAndLogged) {
  v1::Miner m = miner(bech(0x11));
  m.set_pending_miner_release("4");
  putMiner(m);
  // Clamping is not a failure: the call succeeds, and the log line is what shows that 6 were
  // missing.
  ASSERT_TRUE(adjustMinerPendingRelease(k(), ctx(), bech(0x11), -10));
  EXPECT_EQ(miner(bech(0x11)).pending_miner_release(), "0");
  auto lines = logs("miner pending release underflow; clamping to zero");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "pending_before_wei"), "4");
  EXPECT_EQ(field(lines[0], "delta_wei"), "-10");
}

}  // namespace
}  // namespace korvel::storage
