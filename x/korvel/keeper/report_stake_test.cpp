/*
 * Drives the stake ledger from deposit to redemption, refund or burn, and checks the coins and the
 * ledger side by side. The cases go through the message and query servers where a user would, and
 * call the keeper directly to lock or settle without a full report. Exact error texts and codes
 * are compared, so a change of wording or of the order of checks shows up here. Some cases write
 * ledgers or reports straight into the store and then pay the module account separately, because
 * such writes bring no coins with them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "x/korvel/keeper/keeper_fixture.h"
#include "x/korvel/types/errors.h"

namespace korvel::moderation::testing {
namespace {

using ReportStakeTest = ModerationKeeperTest;

// Amounts come from integers here, so cases with empty or negative text build the message by hand.
v1::MsgDepositReportStake deposit(const std::string& reporter, const math::Int& amount) {
  v1::MsgDepositReportStake m;
  m.set_reporter(reporter);
  m.set_amount(amount.toString());
  return m;
}
v1::MsgWithdrawReportStake withdraw(const std::string& reporter, const math::Int& amount) {
  v1::MsgWithdrawReportStake m;
  m.set_reporter(reporter);
  m.set_amount(amount.toString());
  return m;
}

TEST_F(ReportStakeTest, DepositAndRedeem) {
  fund(1, kvl(30000));
  // Half a stake. The refusal leaves the 30000 in the account, which the balance after the next
  // deposit depends on.
  auto odd = msgs().DepositReportStake(msgCtx(), deposit(bech(1), kvl(5000)));
  ASSERT_FALSE(odd);
  EXPECT_EQ(chain::resultCodeOf(odd.error()).code, 1400u);
  EXPECT_EQ(odd.error().text(),
            "stake must be a multiple of 10000000000000000000000, got 5000000000000000000000: "
            "invalid request");

  // Later checks compare against this starting balance, so they do not assume that the module
  // account begins empty.
  const math::Int before = moduleBalance();
  auto ok = msgs().DepositReportStake(msgCtx(), deposit(bech(1), kvl(20000)));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->available(), "20000000000000000000000");
  EXPECT_EQ(ok->locked(), "0");
  EXPECT_EQ(moduleBalance() - before, kvl(20000));
  EXPECT_EQ(balance(account(1)), kvl(10000));
  v1::QueryReportStakeRequest q;
  q.set_reporter(bech(1));
  EXPECT_EQ(queries().ReportStake(ctx(), q)->available(), "20000000000000000000000");

  // One smallest unit short of the whole, the closest amount that must still be refused.
  auto partial = msgs().WithdrawReportStake(msgCtx(), withdraw(bech(1), kvl(20000) - math::Int(1)));
  ASSERT_FALSE(partial);
  EXPECT_EQ(chain::resultCodeOf(partial.error()).code, 1400u);
  EXPECT_EQ(partial.error().text(),
            "redeem the whole stake: available 20000000000000000000000, requested "
            "19999999999999999999999: invalid request");

  auto whole = msgs().WithdrawReportStake(msgCtx(), withdraw(bech(1), kvl(20000)));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->available(), "0");
  EXPECT_EQ(balance(account(1)), kvl(30000));
  // The redemption has paid out exactly what the deposit brought in.
  EXPECT_EQ(moduleBalance(), before);
  // The entry stays.
  EXPECT_TRUE(keeper_.GetDeposit(ctx(), bech(1)).found);
}

// Each case passes the checks that come before the one it aims at, so the error shows which check
// answered.
TEST_F(ReportStakeTest, DepositRefusalsInOrder) {
  fund(1, kvl(5000));
  struct Case {
    std::string reporter;
    std::string amount;
    uint32_t code;
    std::string text;
  } cases[] = {
      {"nope", "1", 1400, "invalid reporter: invalid request"},
      {bech(1), "", 1400, "amount must be positive: invalid request"},
      {bech(1), "0", 1400, "amount must be positive: invalid request"},
      {bech(1), "-5", 1400, "amount must be positive: invalid request"},
  };
  // Not one of these amounts is a multiple of the stake, yet the earlier reporter and sign checks
  // answer first. Empty, zero and negative text share one message.
  for (const auto& c : cases) {
    v1::MsgDepositReportStake m;
    m.set_reporter(c.reporter);
    m.set_amount(c.amount);
    auto r = msgs().DepositReportStake(msgCtx(), m);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(chain::resultCodeOf(r.error()).code, c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Not enough coins: the bank's error as it is.
  auto poor = msgs().DepositReportStake(msgCtx(), deposit(bech(1), kvl(10000)));
  ASSERT_FALSE(poor);
  EXPECT_TRUE(poor.error().is(chain::kErrInsufficientFunds));

  // Reporting off: deposits are 1405, redemption still works.
  auto p = DefaultParams();
  p.set_report_stake("0");
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  // The account is still too poor for this amount, so the text also proves that the switch is
  // tested before the bank is asked.
  auto off = msgs().DepositReportStake(msgCtx(), deposit(bech(1), kvl(10000)));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "reporting is not enabled");
  // A deposit message would be refused now, so the ledger is written directly. That moves no
  // coins, which is why another account then pays the same sum into the module account to cover
  // the redemption.
  ASSERT_TRUE(keeper_.SetDeposit(ctx(), [] {
    v1::ReportDeposit d;
    d.set_reporter(bech(2));
    d.set_available(kvl(10000).toString());
    return d;
  }()));
  fund(0x70, kvl(10000));
  ASSERT_TRUE(host_.bank().SendCoinsFromAccountToModule(ctx(), account(0x70), "korvel",
                                                        chain::Coins::of("akvl", kvl(10000))));
  EXPECT_TRUE(msgs().WithdrawReportStake(msgCtx(), withdraw(bech(2), kvl(10000))));
}

TEST_F(ReportStakeTest, RedeemWhileAReportIsPendingNamesTheCount) {
  putReport(reportOf("r1", bech(1), "i1", 10));
  // There is no ledger and nothing available, so the amount of 1 would fail as well; the pending
  // report must be named first.
  auto r = msgs().WithdrawReportStake(msgCtx(), withdraw(bech(1), kvl(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "1 pending reports must be resolved before the stake can be redeemed: invalid request");
}

TEST_F(ReportStakeTest, ReporterWithoutEntryHasTheirPendingStakesLocked) {
  v1::QueryReportStakeRequest q;
  q.set_reporter(bech(1));
  EXPECT_EQ(queries().ReportStake(ctx(), q)->available(), "0");
  EXPECT_EQ(queries().ReportStake(ctx(), q)->locked(), "0");
  putReport(reportOf("r1", bech(1), "i1", 10));
  // The other two reports use the fixture's stake of 1000. This one has 500, so the total of 1500
  // proves that each report's own stake is added. The withdrawn r3 is left out.
  putReport(reportOf("r2", bech(1), "i2", 10, kReportPending, kvl(500)));
  putReport(reportOf("r3", bech(1), "i3", 10, kReportWithdrawn));
  EXPECT_EQ(queries().ReportStake(ctx(), q)->locked(), kvl(1500).toString());
  // The queries above worked the ledger out without storing it.
  EXPECT_FALSE(keeper_.GetDeposit(ctx(), bech(1)).found);
  EXPECT_FALSE(kv().has(DepositKey(bech(1))));
  // The ledger key is the text as given: another spelling is another ledger.
  q.set_reporter("KORVEL1X");
  EXPECT_EQ(queries().ReportStake(ctx(), q)->locked(), "0");
}

// Follows one account through two ledgers. Bech32 text is valid in all lower or all upper case,
// and the ledger and the pending check use the text while the bank uses the decoded account.
TEST_F(ReportStakeTest, AnUpperCaseSpellingOfTheSameAccountKeepsALedgerOfItsOwn) {
  setUpModeration();
  putIntent(liveIntent("intent_1"));
  const std::string lower = bech(1);
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Both spellings are valid and name one account.
  ASSERT_EQ(chain::accAddressFromBech32(upper).value(), account(1));

  fund(1, kvl(30000));
  ASSERT_TRUE(msgs().DepositReportStake(msgCtx(), deposit(lower, kvl(10000))));
  // Together with the lower-case deposit this spends the whole 30000, so the account balance drops
  // to zero.
  auto up = msgs().DepositReportStake(msgCtx(), deposit(upper, kvl(20000)));
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->available(), kvl(20000).toString());
  EXPECT_EQ(balance(account(1)), math::Int());
  const auto& events = ctx().events().events();
  // Searches from the end because both deposits raised this event and the later one is wanted.
  auto deposited = std::find_if(events.rbegin(), events.rend(), [](const chain::Event& e) {
    return e.type == "korvel.moderation.stake_deposited";
  });
  ASSERT_NE(deposited, events.rend());
  EXPECT_EQ(deposited->attributes, (std::vector<chain::Attribute>{
                                       {"reporter", upper}, {"amount", kvl(20000).toString()}}));
  EXPECT_TRUE(kv().has(DepositKey(lower)));
  EXPECT_TRUE(kv().has(DepositKey(upper)));
  EXPECT_EQ(keeper_.GetDeposit(ctx(), upper).deposit.reporter(), upper);
  EXPECT_EQ(keeper_.GetDeposit(ctx(), lower).deposit.available(), kvl(10000).toString());

  // A report filed under the upper-case text locks that ledger and holds back only its
  // redemption.
  auto filed = keeper_.Report(ctx(), upper, "intent_1", reason(), envelopes());
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(keeper_.GetDeposit(ctx(), upper).deposit.locked(), kvl(1000).toString());
  EXPECT_EQ(keeper_.GetDeposit(ctx(), lower).deposit.locked(), "0");
  // 19000 is exactly what this ledger has available after the lock of 1000, so only the pending
  // report can cause the refusal.
  auto held = msgs().WithdrawReportStake(msgCtx(), withdraw(upper, kvl(19000)));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(),
            "1 pending reports must be resolved before the stake can be redeemed: invalid request");
  auto lowerOut = msgs().WithdrawReportStake(msgCtx(), withdraw(lower, kvl(10000)));
  ASSERT_TRUE(lowerOut) << lowerOut.error().text();
  EXPECT_EQ(balance(account(1)), kvl(10000));

  // The withdrawal refunds into the upper-case ledger, whose redemption pays the same account.
  ASSERT_TRUE(keeper_.WithdrawReport(ctx(), upper, filed->report_id()));
  EXPECT_EQ(keeper_.GetDeposit(ctx(), lower).deposit.available(), "0");
  // The 19000 left available plus the refunded 1000. With the 10000 already taken out in lower
  // case, the account is back at 30000.
  auto upperOut = msgs().WithdrawReportStake(msgCtx(), withdraw(upper, kvl(20000)));
  ASSERT_TRUE(upperOut) << upperOut.error().text();
  EXPECT_EQ(balance(account(1)), kvl(30000));
}

TEST_F(ReportStakeTest, LockAmount) {
  auto p = DefaultParams();
  EXPECT_EQ(*keeper_.reportLockAmount(p), kvl(1000));
  p.set_max_pending_reports(4);
  EXPECT_EQ(*keeper_.reportLockAmount(p), kvl(2500));
  // Zero gives the same result as the default of 10 reports per stake.
  p.set_max_pending_reports(0);
  EXPECT_EQ(*keeper_.reportLockAmount(p), kvl(1000));
  p.set_max_pending_reports(3);
  auto odd = keeper_.reportLockAmount(p);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(),
            "report_stake 10000000000000000000000 is not divisible by 3 reports per stake: "
            "invalid request");
  // The count is still 3, which does not divide the stake, so this also shows that the disabled
  // check comes first.
  p.set_report_stake("0");
  EXPECT_TRUE(keeper_.reportLockAmount(p).error().is(ErrReportingDisabled));
}

// The reports settled here are never stored; settleStake works from the reporter and stake of the
// report it is given.
TEST_F(ReportStakeTest, LockThenSettle) {
  fund(1, kvl(10000));
  ASSERT_TRUE(msgs().DepositReportStake(msgCtx(), deposit(bech(1), kvl(10000))));
  // Asks for 1 more than the deposit. The failed lock changes nothing, as the amounts after the
  // next two locks show.
  auto short_ = keeper_.lockStake(ctx(), bech(1), kvl(10001));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().text(),
            "available 10000000000000000000000, required 10001000000000000000000; deposit stake "
            "first: deposited report stake is insufficient");
  ASSERT_TRUE(keeper_.lockStake(ctx(), bech(1), kvl(1000)));
  ASSERT_TRUE(keeper_.lockStake(ctx(), bech(1), kvl(1000)));
  auto d = keeper_.GetDeposit(ctx(), bech(1)).deposit;
  EXPECT_EQ(d.available(), kvl(8000).toString());
  EXPECT_EQ(d.locked(), kvl(2000).toString());

  const math::Int held = moduleBalance();
  // A refund with an entry moves no coins.
  ASSERT_TRUE(keeper_.settleStake(ctx(), true, reportOf("r1", bech(1), "i1", 1)));
  EXPECT_EQ(moduleBalance(), held);
  // A forfeit burns from the module account.
  const math::Int supply = host_.bank().GetSupply(ctx(), kDenom).amount;
  // The refund above moved available from 8000 to 9000 and locked from 2000 to 1000. This forfeit
  // takes the last 1000 out of locked, and both the module account and the supply shrink by it.
  ASSERT_TRUE(keeper_.settleStake(ctx(), false, reportOf("r2", bech(1), "i2", 1)));
  EXPECT_EQ(moduleBalance(), held - kvl(1000));
  EXPECT_EQ(host_.bank().GetSupply(ctx(), kDenom).amount, supply - kvl(1000));
  d = keeper_.GetDeposit(ctx(), bech(1)).deposit;
  EXPECT_EQ(d.available(), kvl(9000).toString());
  EXPECT_EQ(d.locked(), "0");

  // Nothing is locked any more, so even a refund of 1000 must fail instead of crediting stake that
  // was not held.
  auto under = keeper_.settleStake(ctx(), true, reportOf("r3", bech(1), "i3", 1));
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().text(),
            "stake ledger underflow for " + bech(1) + ": locked 0, report 1000000000000000000000");
  EXPECT_EQ(under.error().code(), nullptr);
}

TEST_F(ReportStakeTest, SettleWithoutEntryPaysOutOrBurns) {
  // Covers one payout and one burn of 1000 each, so the module account must end at zero.
  fund(0x70, kvl(2000));
  ASSERT_TRUE(host_.bank().SendCoinsFromAccountToModule(ctx(), account(0x70), "korvel",
                                                        chain::Coins::of("akvl", kvl(2000))));
  ASSERT_TRUE(keeper_.settleStake(ctx(), true, reportOf("r1", bech(1), "i1", 1)));
  EXPECT_EQ(balance(account(1)), kvl(1000));
  ASSERT_TRUE(keeper_.settleStake(ctx(), false, reportOf("r2", bech(2), "i1", 1)));
  EXPECT_EQ(moduleBalance(), math::Int());
  // Settling without an entry does not create one.
  EXPECT_FALSE(keeper_.GetDeposit(ctx(), bech(1)).found);
}

}  // namespace
}  // namespace korvel::moderation::testing
