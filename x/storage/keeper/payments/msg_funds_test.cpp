/*
 * Sends both fund messages through the keeper and checks what they leave behind: account and
 * module balances, the pool ledger, the event and the error text. The fixture files one paid deal
 * owned by the account filled with 0x70, so a test only has to fund accounts and build a message.
 * A top-up must move coins and the ledger figure together, and a refusal is told apart by how its
 * text begins. The reimbursement test keeps one message and one fee pool through three steps, so
 * each step depends on what the step before it left.
 */
#include "x/storage/keeper/payments/msg_funds.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/payments/payments_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;

class MsgFundsTest : public testing::PaymentsTest {
 protected:
  // The deal's id is also the default intent of topUp(), so a message built without a third
  // argument hits it. The fee is read from the default parameters, not from the store, so the
  // expected balances hold only while the keeper runs on those defaults.
  MsgFundsTest() {
    v1::Intent deal = testing::paidIntent("intent_f", bech(0x70));
    putIntent(deal);
    fee_ = amountOf(DefaultParams().service_fees().permanent_fund()).value();
  }
  v1::MsgPermanentFundTopUp topUp(const std::string& signer, const std::string& amount,
                                  const std::string& intent = "intent_f") {
    v1::MsgPermanentFundTopUp m;
    m.set_signer(signer);
    m.set_intent_id(intent);
    m.set_amount(amount);
    return m;
  }
  // A failed ASSERT returns from this helper only; the calling test still runs on, with the
  // account unfunded.
  void fundAccount(uint8_t fill, const math::Int& amount) {
    auto r =
        host_.fund(testing::account(fill), chain::Coins::of(std::string(testing::kDenom), amount));
    ASSERT_TRUE(r) << r.error().text();
  }
  math::Int fee_;
};

TEST_F(MsgFundsTest, TheOwnerOfAFinalizedDealEndowsTheFund) {
  // Exactly the fee plus the top-up. The fee must end up in feepool and the 500 in storage.
  fundAccount(0x70, fee_ + 500);
  v1::RewardPools p;
  // A ledger that starts at 40 shows that the top-up adds to it: 40 + 500 = 540, while the storage
  // module itself receives just the 500 new coins.
  p.set_permanent_fund_remaining("40");
  setPools(p);
  auto r = PermanentFundTopUp(k(), ctx(), topUp(bech(0x70), "500"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->balance(), "540");
  EXPECT_EQ(pools().permanent_fund_remaining(), "540");
  EXPECT_EQ(moduleBalance("storage"), 500);
  EXPECT_EQ(moduleBalance("feepool"), fee_);
  auto e = events("korvel.storage.permanent_fund_topup");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attributes,
            (std::vector<chain::Attribute>{
                {"intent_id", "intent_f"}, {"user", bech(0x70)}, {"amount_wei", "500"}}));
}

// The signer holds no coins in this whole test. The cases in the table are still refused for their
// own reason, which shows that those checks come before the fee is charged.
TEST_F(MsgFundsTest, TopUpRefusalsInTheirOrder) {
  // Both extra deals have the right owner and differ from a paid deal in one status field, so that
  // field alone can cause the refusal.
  v1::Intent settled = testing::paidIntent("intent_settled", bech(0x70));
  settled.set_status(std::string(kIntentSettled));
  putIntent(settled);
  v1::Intent deleted = testing::paidIntent("intent_deleted", bech(0x70));
  deleted.set_storage_status(std::string(kStorageDeleted));
  putIntent(deleted);
  struct Case {
    v1::MsgPermanentFundTopUp msg;
    std::string error;
  };
  const Case cases[] = {
      {topUp("nope", "5"), "invalid signer: "},
      {topUp(bech(0x70), "0"), "amount must be positive: invalid request"},
      {topUp(bech(0x70), ""), "amount must be positive: invalid request"},
      {topUp(bech(0x70), "5", "intent_none"), "intent not found"},
      {topUp(bech(0x71), "5"), "intent user mismatch: invalid request"},
      {topUp(bech(0x70), "5", "intent_settled"),
       "intent status settled: only a finalized deal can be endowed: intent is not in a valid "
       "state for this operation"},
      {topUp(bech(0x70), "5", "intent_deleted"),
       "intent storage status deleted: only a live deal can be endowed: intent is not in a valid "
       "state for this operation"},
  };
  // Only the start of the text is compared, since the signer case gives just the prefix and leaves
  // the detail behind it open.
  for (const auto& c : cases) {
    auto r = PermanentFundTopUp(k(), ctx(), c.msg);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // The signer cannot pay: the fee is charged first, and refused.
  auto poor = PermanentFundTopUp(k(), ctx(), topUp(bech(0x70), "5"));
  ASSERT_FALSE(poor);
  EXPECT_TRUE(poor.error().is(ErrInsufficientFunds)) << poor.error().text();
}

TEST_F(MsgFundsTest, OnlyTheAuthorityReimbursesAndOnlyWhatTheFeePoolHolds) {
  // The pool of 50 covers the first payment of 20 and leaves 30, which sets up the last step.
  auto r = host_.fund(host_.accounts().GetModuleAddress("feepool"),
                      chain::Coins::of(std::string(testing::kDenom), math::Int(50)));
  ASSERT_TRUE(r);
  v1::MsgReimburseRelayer m;
  m.set_authority(bech(0xa1));
  m.set_recipient(bech(0x55));
  m.set_amount_wei("20");
  auto wrong = ReimburseRelayer(k(), ctx(), m);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "unauthorized: invalid authority: invalid request");

  m.set_authority(bech(0xa0));
  auto ok = ReimburseRelayer(k(), ctx(), m);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->amount_wei(), "20");
  EXPECT_EQ(balance(testing::account(0x55)), 20);

  // One more than the 30 left. The error gains a "fee pool: " prefix but must still be recognised
  // as ErrInsufficientFunds.
  m.set_amount_wei("31");
  auto tooMuch = ReimburseRelayer(k(), ctx(), m);
  ASSERT_FALSE(tooMuch);
  EXPECT_TRUE(tooMuch.error().text().starts_with("fee pool: ")) << tooMuch.error().text();
  EXPECT_TRUE(tooMuch.error().is(ErrInsufficientFunds));
}

}  // namespace
}  // namespace korvel::storage
