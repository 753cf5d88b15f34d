/*
 * Runs the advance, settle and refund steps against the fixture's bank and allowance store, with
 * plain transfers to and from a collector account standing for the fee and its refund. The agent
 * starts with 10 coins of its own, so a sweep that takes too much or too little shows as a balance
 * other than 10. Further cases cover the cap on the sweep, keys that quietly get no advance, and a
 * limit error that must leave balances and allowance untouched.
 */
#include "x/agentkey/keeper/gas_advance.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "x/agentkey/keeper/ledger_math.h"
#include "x/agentkey/keeper/msg_server_fixture.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey::testing {
namespace {

class GasAdvanceTest : public AgentKeyMsgTest {
 protected:
  GasAdvanceTest() {
    // The 5000 is the daily limit, which the last test exceeds by one.
    agentText_ = registerKey(registration(1, {"transfer_funds"}, "-1", "5000"));
    agent_ = *chain::accAddressFromBech32(agentText_);
    EXPECT_TRUE(host_.fund(agent_, chain::Coins::of("akvl", 10)));
  }
  math::Int balance(BytesView a) { return host_.bank().GetBalance(ctx(), a, "akvl").amount; }
  // The chain's fee collection and refunds, outside the agent-key module.
  void move(BytesView from, BytesView to, int64_t amount) {
    ASSERT_TRUE(host_.bank().SendCoins(ctx(), from, to, chain::Coins::of("akvl", amount)));
  }
  // Both settling steps emit their event after all transfers, so the newest event is the one to
  // check.
  const chain::Event& lastEvent() { return ctx().events().events().back(); }

  std::string agentText_;
  Bytes agent_;
  Bytes collector_ = account(0x99);
};

TEST_F(GasAdvanceTest, AdvanceSettleAndRefund) {
  auto advanced = AdvanceGas(full_, ctx(), agent_, math::Int(1000));
  ASSERT_TRUE(advanced) << advanced.error().text();
  ASSERT_TRUE(advanced->has_value());
  EXPECT_EQ((*advanced)->Before, math::Int(10));
  EXPECT_EQ(balance(agent_), math::Int(1010));
  EXPECT_EQ(allowance(agentText_).total_used(), "1000");

  // A fee of 700 out of 1010 leaves 310, which is 300 above the agent's own 10.
  move(agent_, collector_, 700);
  auto settled = SettleGas(full_, ctx(), **advanced);
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(settled->Deducted, math::Int(700));
  EXPECT_EQ(balance(agent_), math::Int(10));
  EXPECT_EQ(allowance(agentText_).total_used(), "700");
  EXPECT_EQ(lastEvent().type, "korvel.agentkey.gas_advance");
  EXPECT_EQ(*lastEvent().find("advance_wei"), "1000");
  EXPECT_EQ(*lastEvent().find("charged_wei"), "700");
  EXPECT_EQ(*lastEvent().find("unspent_wei"), "300");

  // The chain's refund for 60000 unused gas out of 100000: 700 * 60000 / 100000 = 420.
  move(collector_, agent_, 420);
  // AdvanceGas and SettleGas leave GasLimit at 0, and with 0 the refund would be 0, so the caller
  // sets it here.
  GasAdvance withLimit = *settled;
  withLimit.GasLimit = 100000;
  ASSERT_TRUE(SettleGasRefund(full_, ctx(), withLimit, 40000));
  EXPECT_EQ(lastEvent().type, "korvel.agentkey.gas_refund");
  EXPECT_EQ(*lastEvent().find("gas_used"), "40000");
  EXPECT_EQ(*lastEvent().find("refunded_wei"), "420");
  EXPECT_EQ(balance(agent_), math::Int(10));
  // The allowance ends up charged with the net fee, 700 - 420 = 280.
  EXPECT_EQ(allowance(agentText_).total_used(), "280");

  // Nothing more came back: the refund is capped by the balance, and the event still goes out.
  ASSERT_TRUE(SettleGasRefund(full_, ctx(), withLimit, 40000));
  // The gas figures still give 420, but the agent is back at 10, so its gain is 0.
  EXPECT_EQ(*lastEvent().find("refunded_wei"), "0");
}

TEST_F(GasAdvanceTest, UnspentIsCappedByTheAdvance) {
  auto advanced = AdvanceGas(full_, ctx(), agent_, math::Int(1000));
  ASSERT_TRUE(advanced && advanced->has_value());
  // The balance goes from 1010 to 310 and then to 360, a gain of 350. Coins from elsewhere cannot
  // be told from the unspent advance and are swept with it while the total stays within the
  // advance.
  move(agent_, collector_, 700);
  move(collector_, agent_, 50);  // from elsewhere
  auto settled = SettleGas(full_, ctx(), **advanced);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*lastEvent().find("unspent_wei"), "350");

  // The first sweep left the agent at 10, so this advance notes 10 again. The balance then reaches
  // 10 + 100 + 300 = 410, a gain of 400, of which only the advanced 100 goes back.
  advanced = AdvanceGas(full_, ctx(), agent_, math::Int(100));
  ASSERT_TRUE(advanced && advanced->has_value());
  move(collector_, agent_, 300);
  settled = SettleGas(full_, ctx(), **advanced);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*lastEvent().find("unspent_wei"), "100");
  EXPECT_EQ(settled->Deducted, math::Int(0));
}

TEST_F(GasAdvanceTest, KeysThatGetNoAdvance) {
  // This key is active but lacks the transfer_funds tier.
  const std::string writer = registerKey(registration(2, {"write_data"}));
  auto expiring = registration(3, {"transfer_funds:x"});
  expiring.set_expires_at_unix(kT0 + 10);
  const std::string expired = registerKey(expiring);
  // The new block is 10 seconds past the expiry of the second key, which does hold the tier.
  open(kT0 + 20);
  for (const std::string& a : {writer, expired}) {
    auto r = AdvanceGas(full_, ctx(), *chain::accAddressFromBech32(a), math::Int(5));
    // Being refused an advance is a success without a value, so both halves are checked.
    ASSERT_TRUE(r) << a;
    EXPECT_FALSE(r->has_value()) << a;
  }
  auto zero = AdvanceGas(full_, ctx(), agent_, math::Int(0));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->has_value());
}

// Each key holds transfer_funds, so the refusal has to come from the one field its case changes.
TEST_F(GasAdvanceTest, ASelfMasteredOrInactiveKeyGetsNoAdvance) {
  struct Case {
    const char* name;
    uint8_t fill;
    bool selfMastered;
    std::string_view status;
  };
  const Case cases[] = {
      {"its own master", 0x55, true, kStatusActive},
      {"revoked", 0x56, false, kStatusRevoked},
      {"marked expired", 0x57, false, kStatusExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = bech(c.fill);
    // Stored with putKey rather than registered, so that a case can choose the master and status
    // freely.
    v1::AgentKey key = keyOf(agent, c.selfMastered ? agent : bech(0x11), {"transfer_funds"});
    key.set_status(std::string(c.status));
    putKey(key);
    ASSERT_TRUE(host_.fund(account(c.fill), chain::Coins::of("akvl", 100)));
    const math::Int masterBefore = balance(master_);
    auto r = AdvanceGas(full_, ctx(), account(c.fill), math::Int(5));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(allowance(agent).total_used(), "0");
    EXPECT_EQ(balance(master_), masterBefore);
    // For the key that is its own master this is the balance that matters, since master_ is not
    // involved there.
    EXPECT_EQ(balance(account(c.fill)), math::Int(100));
  }
}

TEST_F(GasAdvanceTest, DailyLimitRefusesAndMovesNothing) {
  // One above the daily limit of 5000.
  auto r = AdvanceGas(full_, ctx(), agent_, math::Int(5001));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrLimitExceeded));
  EXPECT_EQ(r.error().text(), "daily limit exceeded: agent key limit exceeded");
  // The allowance is charged before the transfer, so the refusal comes before any coins move.
  EXPECT_EQ(balance(agent_), math::Int(10));
  EXPECT_EQ(allowance(agentText_).total_used(), "0");
}

}  // namespace
}  // namespace korvel::agentkey::testing
