/*
 * Exercises the messages with which a miner starts, funds and cancels its drain, from the keyed
 * request to the stake, escrow and index entries left behind. A start prices the bytes held,
 * compares the price with the caller's limit and the stake, then either opens an escrow or lets a
 * miner that holds nothing exit at once. Funding and cancelling act on a running drain, so their
 * test starts one first. Amounts are in wei, 10^18 to one KVL.
 */
#include "x/storage/keeper/repair/drain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/repair/repair_fixture.h"

namespace korvel::storage::testing {
namespace {

using ::testing::HasSubstr;

constexpr uint64_t kGiB = 1ull << 30;

// The handlers check that the public key belongs to the signer, so this miner lives at an address
// derived from a real key and not at one of the numbered addresses.
class DrainTest : public RepairTest {
 protected:
  DrainTest() {
    fundStorage(wei("100000000000000000000000"));
    v1::Miner m = eligibleMiner(address_, kNow);
    m.set_stake("1000000000000000000000");  // 1000 KVL
    putMiner(m);
  }
  // The two counts are set apart because they steer different things: used bytes feed the quote,
  // while stored bytes tell whether data is still held.
  void holding(uint64_t used, uint64_t stored) {
    v1::Miner m = miner(address_);
    m.set_used_bytes(used);
    m.set_stored_bytes(stored);
    putMiner(m);
  }
  Result<v1::MsgStartMinerDrainResponse> start(std::string maxFee) {
    v1::MsgStartMinerDrain m;
    m.set_signer(address_);
    m.set_public_key(compressedHex(key_));
    m.set_max_fee(std::move(maxFee));
    return StartMinerDrain(k(), ctx(), m);
  }
  Result<v1::MsgFundMinerDrainResponse> fundDrain(std::string amount) {
    v1::MsgFundMinerDrain m;
    m.set_signer(address_);
    m.set_public_key(compressedHex(key_));
    m.set_amount(std::move(amount));
    return FundMinerDrain(k(), ctx(), m);
  }
  Result<v1::MsgCancelMinerDrainResponse> cancel() {
    v1::MsgCancelMinerDrain m;
    m.set_signer(address_);
    m.set_public_key(compressedHex(key_));
    return CancelMinerDrain(k(), ctx(), m);
  }

  // Must stay above address_: members are initialized in the order of declaration, and address_ is
  // computed from this key. Both are ready before the constructor body stores the miner.
  const Secp256k1PrivateKey key_ = keyOf("drainer");
  const std::string address_ = chain::accAddressToBech32(accountOf(key_));
};

TEST_F(DrainTest, QuoteAboveMaxFeeIsRefused) {
  holding(10 * kGiB, 10 * kGiB);
  // 10 GiB are quoted at 514 KVL, so a limit of 513 KVL refuses the start; the limit never lowers
  // the price.
  auto r = start("513000000000000000000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "drain quote 514000000000000000000 wei exceeds max_fee 513000000000000000000: invalid "
            "request");
  // An empty limit is read as zero, not as "no limit".
  auto empty = start("");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().text(), HasSubstr("exceeds max_fee 0"));
}

TEST_F(DrainTest, StartMovesTheQuoteIntoEscrow) {
  holding(10 * kGiB, 10 * kGiB);
  // A limit equal to the quote passes, so the bound is inclusive.
  auto r = start("514000000000000000000");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->exited_immediately());
  EXPECT_EQ(r->escrow(), "514000000000000000000");
  v1::Miner m = miner(address_);
  // 1000 KVL − 514 KVL − the 0.02 KVL service fee.
  EXPECT_EQ(amount(m.stake()), wei("485980000000000000000"));
  EXPECT_TRUE(m.drain().active());
  EXPECT_EQ(m.drain().next_round_unix(), kNow + 60);
  EXPECT_EQ(m.drain().target_bytes(), 10 * kGiB);
  EXPECT_TRUE(*k().indexes().drainingMiners.has(ctx(), address_));
  EXPECT_EQ(moduleBalance("feepool"), wei("20000000000000000"));
  // With the drain active the same request is refused, so the quote cannot be taken from the stake
  // twice.
  auto again = start("514000000000000000000");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), HasSubstr("miner is already draining"));
}

TEST_F(DrainTest, AnEpochNearTheTimeLimitSchedulesTheFirstRoundAtTheLimit) {
  // Adding this interval to the current time would overflow a signed 64-bit value, so the sum has
  // to stop at INT64_MAX.
  setParamsWith([](v1::Params& p) { p.set_epoch_interval_seconds(INT64_MAX - 1); });
  holding(10 * kGiB, 10 * kGiB);
  auto r = start("514000000000000000000");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(miner(address_).drain().next_round_unix(), INT64_MAX);
}

TEST_F(DrainTest, NothingHeldExitsAtOnce) {
  // One used byte still gives a quote, 50000000186264515 wei, which the limit below just covers,
  // but with no stored bytes there is nothing to hand over.
  holding(1, 0);
  auto r = start("50000000186264515");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->exited_immediately());
  EXPECT_EQ(r->escrow(), "0");
  EXPECT_EQ(r->status(), "exiting");
  v1::Miner m = miner(address_);
  // Only the 0.02 KVL service fee leaves the 1000 KVL stake; the quote is not charged.
  EXPECT_EQ(amount(m.stake()), wei("999980000000000000000"));
  EXPECT_FALSE(m.drain().active());
  EXPECT_FALSE(*k().indexes().drainingMiners.has(ctx(), address_));
}

// Bytes still reserved for uploads, and receipts of deals not yet finalized, are held too:
// the quote covers the reservation and the miner drains instead of leaving at once.
TEST_F(DrainTest, ReservationsAndUnfinalizedReceiptsStartADrain) {
  v1::Miner m = miner(address_);
  m.set_reserved_bytes(10 * kGiB);
  putMiner(m);
  auto reserved = start("514000000000000000000");
  ASSERT_TRUE(reserved) << reserved.error().text();
  EXPECT_FALSE(reserved->exited_immediately());
  EXPECT_EQ(reserved->escrow(), "514000000000000000000");
  EXPECT_TRUE(miner(address_).drain().active());
  // The reserved 10 GiB are priced but stay out of the target.
  EXPECT_EQ(miner(address_).drain().target_bytes(), 0u);
}

TEST_F(DrainTest, UnfinalizedReceiptStartsADrain) {
  v1::Intent i = paidIntent("up", bech(0x70));
  i.set_status(std::string(kIntentUploaded));
  putIntent(i);
  append(receiptOf("up", 0, 0, address_, "ab", 1));
  // If stored bytes were above zero, they could start the drain themselves and the test would
  // prove nothing about the receipt.
  ASSERT_EQ(miner(address_).stored_bytes(), 0u);
  auto r = start("50000000186264515");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->exited_immediately());
  EXPECT_TRUE(miner(address_).drain().active());
}

TEST_F(DrainTest, StartRefusals) {
  v1::MsgStartMinerDrain m;
  m.set_signer(address_);
  // Spaces alone count as a missing key.
  m.set_public_key("  ");
  auto blank = StartMinerDrain(k(), ctx(), m);
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().text(), HasSubstr("public key is required"));
  m.set_public_key(compressedHex(keyOf("other")));
  auto foreign = StartMinerDrain(k(), ctx(), m);
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().text(), HasSubstr("public key belongs to"));
  auto negative = start("-1");
  ASSERT_FALSE(negative);
  EXPECT_THAT(negative.error().text(), HasSubstr("max_fee must not be negative"));
  v1::Miner poor = miner(address_);
  // 10 wei cannot cover quote and fee. The limit of 1 KVL used below is far above the quote, so
  // the refusal comes from the stake check.
  poor.set_stake("10");
  poor.set_used_bytes(1);
  putMiner(poor);
  auto stake = start("1000000000000000000");
  ASSERT_FALSE(stake);
  EXPECT_EQ(stake.error().text(),
            "drain quote 50000000186264515 + service fee 20000000000000000 exceeds stake 10: "
            "insufficient funds");
  poor.set_status("exiting");
  putMiner(poor);
  // A limit of 1 wei is below the quote too, yet the status is reported: it is checked before the
  // price.
  auto status = start("1");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), HasSubstr("miner status exiting"));
}

TEST_F(DrainTest, FundAndCancel) {
  auto notDraining = fundDrain("5");
  ASSERT_FALSE(notDraining);
  EXPECT_THAT(notDraining.error().text(), HasSubstr("miner is not draining"));
  holding(kGiB, kGiB);
  ASSERT_TRUE(start("1000000000000000000000"));
  // What quote and fee left of the stake, kept so that all of it can be moved next.
  const math::Int stake = amount(miner(address_).stake());
  auto zero = fundDrain("0");
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().text(), HasSubstr("amount must be positive"));
  // Funding takes no fee on top: the full stake is accepted and ends at zero.
  auto all = fundDrain(stake.toString());
  ASSERT_TRUE(all) << all.error().text();
  const math::Int escrow = amount(all->escrow());
  EXPECT_EQ(amount(miner(address_).stake()), math::Int());

  // A claim that runs for another hour blocks cancelling. The pending task set up after it does
  // not, as the later successful cancel shows.
  v1::RepairTask claimed = taskOf("i1", 0, kReasonMinerDrain, kRepairClaimed);
  claimed.set_drain_miner_address(address_);
  claimed.set_claim_deadline_unix(kNow + 3600);
  putTask(claimed);
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {address_, claimed.task_id()}));
  v1::RepairTask open = taskOf("i1", 1, kReasonMinerDrain, kRepairPending);
  open.set_drain_miner_address(address_);
  putTask(open);
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {address_, open.task_id()}));
  auto blocked = cancel();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ErrDrainHasClaimedTasks));

  // Puts the task back to pending without a claim deadline, which removes the one obstacle to
  // cancelling.
  claimed.set_status(std::string(kRepairPending));
  claimed.set_claim_deadline_unix(0);
  putTask(claimed);
  auto r = cancel();
  ASSERT_TRUE(r) << r.error().text();
  // Quote and top-up come back together; the service fee paid at the start does not.
  EXPECT_EQ(amount(r->refunded()), escrow);
  v1::Miner m = miner(address_);
  EXPECT_EQ(amount(m.stake()), escrow);
  EXPECT_FALSE(m.drain().active());
  EXPECT_TRUE(amount(m.drain().escrow()).isZero());
  EXPECT_EQ(m.drain().target_bytes(), 0u);
  EXPECT_EQ(m.drain().next_round_unix(), 0);
  // Both tasks must end with the drain, since the escrow that would pay for them has gone back to
  // the stake.
  EXPECT_EQ(task("i1:0:0").status(), "expired");
  EXPECT_EQ(task("i1:0:1").status(), "expired");
  EXPECT_TRUE(keysUnder(kDrainTasksByMinerPrefix).empty());
  EXPECT_TRUE(deadlineEntries().empty());
  EXPECT_FALSE(*k().indexes().drainingMiners.has(ctx(), address_));
}

}  // namespace
}  // namespace korvel::storage::testing
