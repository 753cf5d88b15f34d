/*
 * Exercises the ledger functions against the keeper fixture, moving block time with open() to
 * cross the daily reset. Most checks compare full error texts, which shows both the reason and the
 * wrapped error, and so which check refused first. Stored records are then read back to confirm
 * the counters, window and status.
 */
#include "x/agentkey/keeper/allowances.h"

#include <gtest/gtest.h>

#include "x/agentkey/keeper/keeper_fixture.h"
#include "x/agentkey/keeper/keys.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey {
namespace {

using testing::AgentKeyKeeperTest;
using testing::bech;
using testing::kDay;
using testing::keyOf;
using testing::kT0;

// Exactly 19676 days of 86400 seconds, hence a UTC midnight.
constexpr int64_t kMidnight = 1'700'006'400;  // the first UTC midnight after kT0

class AllowanceTest : public AgentKeyKeeperTest {
 protected:
  const std::string agent_ = bech(0x0a);
  void putAgent(int64_t total, int64_t daily) {
    putKey(keyOf(agent_, bech(1), {"write_data"}), total, daily);
  }
  Result<void> spend(int64_t amount) { return SpendAllowance(keeper_, ctx(), agent_, amount); }
};

TEST_F(AllowanceTest, DailyThenTotalLimit) {
  putAgent(100, 60);
  EXPECT_EQ(allowance(agent_).day_reset_at(), kMidnight);
  ASSERT_TRUE(spend(60));
  auto daily = spend(1);
  ASSERT_FALSE(daily);
  EXPECT_TRUE(daily.error().is(ErrLimitExceeded));
  EXPECT_EQ(daily.error().text(), "daily limit exceeded: agent key limit exceeded");

  // One second past the reset, because the reset time itself still belongs to the old window.
  open(kMidnight + 1);
  // Reaching a limit exactly is allowed: the daily use restarts at 40 of 60, and the total becomes
  // 100 of 100.
  ASSERT_TRUE(spend(40));
  // The daily use would be 41 of 60, so the total limit alone refuses this.
  auto total = spend(1);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().text(), "total limit exceeded: agent key limit exceeded");
  v1::Allowance a = allowance(agent_);
  EXPECT_EQ(a.total_used(), "100");
  EXPECT_EQ(a.daily_used(), "40");
  EXPECT_EQ(a.day_reset_at(), kMidnight + kDay);
}

TEST_F(AllowanceTest, ASpendAtTheResetTimeCountsInTheOldWindow) {
  putAgent(-1, 10);
  ASSERT_TRUE(spend(10));
  open(kMidnight);
  // The window is not yet over and its 10 are spent, so even 1 is refused.
  EXPECT_FALSE(spend(1));
  open(kMidnight + 1);
  EXPECT_TRUE(spend(10));
}

TEST_F(AllowanceTest, ZeroAndUnlimitedLimits) {
  putAgent(0, 0);
  EXPECT_EQ(allowance(agent_).day_reset_at(), 0);  // no daily limit, no window
  // A limit of 0 is a real limit, unlike -1: 1 exceeds it, while a spend of 0 fits.
  auto r = spend(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "daily limit exceeded: agent key limit exceeded");
  EXPECT_TRUE(spend(0));

  putAgent(-1, -1);
  ASSERT_TRUE(spend(1'000'000));
  // Use is counted even though nothing limits it.
  EXPECT_EQ(allowance(agent_).total_used(), "1000000");
  EXPECT_EQ(allowance(agent_).daily_used(), "1000000");
}

TEST_F(AllowanceTest, SpendRefusalsInOrder) {
  auto none = spend(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "allowance ledger is missing: agent key limit exceeded");

  putAgent(-1, -1);
  auto key = *keeper_.GetKey(ctx(), agent_);
  // From here each step adds a fault that is checked earlier than the one before, and the older
  // faults stay in place. The changing message therefore proves the order: revoked, key missing,
  // key status, expiry.
  key.set_expires_at_unix(kT0 - 1);
  ASSERT_TRUE(keeper_.SetKey(ctx(), key));
  EXPECT_EQ(spend(1).error().text(), "agent key expired: agent key is not active");
  key.set_status("expired");
  ASSERT_TRUE(keeper_.SetKey(ctx(), key));
  EXPECT_EQ(spend(1).error().text(), "agent key is expired: agent key is not active");
  // Removing the key straight from the store leaves its allowance behind.
  keeper_.store(ctx()).remove(KeyStoreKey(agent_));
  EXPECT_EQ(spend(1).error().text(), "agent key is missing: agent key is not active");
  ASSERT_TRUE(RevokeAllowance(keeper_, ctx(), agent_));
  EXPECT_EQ(spend(1).error().text(), "allowance revoked: agent key is not active");
  EXPECT_EQ(allowance(agent_).status(), "revoked");
}

TEST_F(AllowanceTest, RefundFloorsAtZeroAndKeepsTheWindow) {
  putAgent(-1, -1);
  ASSERT_TRUE(spend(20));
  const int64_t window = allowance(agent_).day_reset_at();
  // 30 is more than the 20 spent, so both counters stop at 0 instead of going negative.
  ASSERT_TRUE(RefundAllowance(keeper_, ctx(), agent_, 30));
  EXPECT_EQ(allowance(agent_).total_used(), "0");
  EXPECT_EQ(allowance(agent_).daily_used(), "0");
  EXPECT_EQ(allowance(agent_).day_reset_at(), window);
  // A zero refund returns before the ledger is looked up, so an unknown agent is no error; a
  // refund of 1 gets as far as the lookup.
  EXPECT_TRUE(RefundAllowance(keeper_, ctx(), "nobody", 0));
  EXPECT_EQ(RefundAllowance(keeper_, ctx(), "nobody", 1).error().text(),
            "allowance ledger is missing: agent key limit exceeded");
}

TEST_F(AllowanceTest, NewLimits) {
  putAgent(-1, -1);
  ASSERT_TRUE(spend(50));
  // An absent value clears its flag, and the 0 passed in its place is then ignored.
  auto update = [&](std::optional<int64_t> total, std::optional<int64_t> daily) {
    return UpdateAllowanceLimits(keeper_, ctx(), agent_, total.has_value(), daily.has_value(),
                                 total.value_or(0), daily.value_or(0));
  };
  // Accepted although 50 is spent, since a limit of 0 is not compared with the use.
  EXPECT_TRUE(update(0, std::nullopt));
  EXPECT_EQ(allowance(agent_).total_limit(), "0");
  EXPECT_EQ(update(40, std::nullopt).error().text(), "total_limit below used_limit: invalid request");
  EXPECT_EQ(update(-2, std::nullopt).error().text(),
            "-1 is the only negative limit (unlimited): invalid request");
  EXPECT_EQ(update(std::nullopt, 49).error().text(), "daily_limit below used_today: invalid request");
  // A stale window is not reset first.
  open(kMidnight + 5);
  // The 50 spent before midnight are still stored as daily use, so 49 is refused and 50, being
  // equal, passes.
  EXPECT_FALSE(update(std::nullopt, 49));
  EXPECT_TRUE(update(-1, 50));

  auto none = UpdateAllowanceLimits(keeper_, ctx(), "nobody", true, false, 1, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "agent key not found");
  // This key is stored without an allowance, so the error changes from an unknown key to a missing
  // ledger.
  ASSERT_TRUE(keeper_.SetKey(ctx(), keyOf("keyonly", bech(1), {})));
  EXPECT_EQ(UpdateAllowanceLimits(keeper_, ctx(), "keyonly", true, false, 1, 0).error().text(),
            "allowance ledger is missing: invalid request");
}

TEST_F(AllowanceTest, CreateRefusesLimitsBelowMinusOneAndTakesTheKeysWindow) {
  auto key = keyOf(agent_, bech(1), {});
  auto bad = CreateAllowance(keeper_, ctx(), key, -2, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "-1 is the only negative limit (unlimited): invalid request");
  // A reset time set on the key is copied as it is, even with a daily limit of 0.
  key.set_day_reset_at(12345);
  auto a = CreateAllowance(keeper_, ctx(), key, 5, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->day_reset_at(), 12345);
  EXPECT_EQ(a->status(), "active");
  EXPECT_EQ(a->total_used(), "0");
  // This key has no reset time, and -1 is not 0, so the next midnight is used.
  auto unlimitedDaily = CreateAllowance(keeper_, ctx(), keyOf(agent_, bech(1), {}), 5, -1);
  EXPECT_EQ(unlimitedDaily->day_reset_at(), kMidnight);
}

}  // namespace
}  // namespace korvel::agentkey
