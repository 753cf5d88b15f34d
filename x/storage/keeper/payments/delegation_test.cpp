/*
 * Drives both stake handlers against the fixture's bank and staking modules and checks responses,
 * error texts and emitted events. Messages mostly go through a helper that runs the handler on a
 * branched context and commits only on success, as a transaction would. Within a test the steps
 * build on each other, because the stake and events of earlier successful calls remain in the
 * shared context.
 */
#include "x/storage/keeper/payments/delegation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "chain/staking.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {
namespace {

using ::testing::HasSubstr;

class DelegationTest : public KeeperTest {
 protected:
  // Leaves every test with one bonded validator and a delegator holding 5000 KVL, enough for
  // several delegations of the 1000 KVL minimum. Funding uses EXPECT because gtest's ASSERT macros
  // return from the function and cannot be used in a constructor.
  DelegationTest() {
    setValidator(validator_, chain::BondStatus::Bonded);
    EXPECT_TRUE(host_.fund(delegator_, chain::Coins::of(host_.staking().BondDenom(ctx()).value(),
                                                        kvl(5000))));
  }
  static math::Int kvl(int64_t n) { return math::Int(n) * math::Int(kWeiPerKvl); }
  void setValidator(const Bytes& op, chain::BondStatus status) {
    ASSERT_TRUE(host_.staking().setValidator(ctx(), chain::Validator{op, op, status, 0, 0}));
  }
  // An empty validator argument selects the fixture's validator in bech32; other text goes into
  // the message unchanged, which lets tests send hex or malformed addresses.
  v1::MsgLegacyDelegateStake delegate(const math::Int& amount, std::string validator = {}) {
    v1::MsgLegacyDelegateStake m;
    m.set_delegator(chain::accAddressToBech32(delegator_));
    m.set_validator(validator.empty() ? chain::valAddressToBech32(validator_) : validator);
    m.set_amount(amount.toString());
    return m;
  }
  v1::MsgLegacyUndelegateStake undelegate(const math::Int& amount) {
    v1::MsgLegacyUndelegateStake m;
    m.set_delegator(chain::accAddressToBech32(delegator_));
    m.set_validator(chain::valAddressToBech32(validator_));
    m.set_amount(amount.toString());
    return m;
  }
  // Commits the branch only when the handler succeeds, so a refused message leaves neither state
  // nor events for later checks to trip over. The response and message types are deduced from the
  // handler passed in.
  template <class Resp, class Msg>
  Result<Resp> run(Result<Resp> (*handler)(const Keeper&, chain::Context&, const Msg&),
                   const Msg& msg) {
    chain::Branch branch = ctx().CacheContext();
    auto r = handler(keeper_, branch.ctx(), msg);
    if (r) branch.commit();
    return r;
  }
  // Keeps the order of emission but drops events of other modules, so the expected lists need only
  // name the storage events.
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type.starts_with("korvel.storage.")) out.push_back(e.type);
    }
    return out;
  }

  Bytes delegator_ = account(0x31);
  Bytes validator_ = account(0x41);
};

TEST_F(DelegationTest, MinimumAndFirstDelegation) {
  // One wei under the minimum, the closest amount that must be refused.
  auto below = run(&LegacyDelegateStakeAs, delegate(kvl(1000) - math::Int(1)));
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().is(ErrInvalidRequest));
  EXPECT_EQ(below.error().text(),
            "delegate amount is below the minimum of 1000 KVL: invalid request");
  // Explicit zero and empty text take different paths through amount parsing but must end in the
  // same refusal.
  for (const char* zero : {"0", ""}) {
    auto m = delegate(0);
    m.set_amount(zero);
    auto r = run(&LegacyDelegateStakeAs, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "amount must be positive: invalid request");
  }

  auto r = run(&LegacyDelegateStakeAs, delegate(kvl(1000)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->delegated_stake(), kvl(1000).toString());
  // The single entry shows two things: the refused attempts left no events, and a delegation
  // without pending rewards emits no auto_withdraw.
  EXPECT_EQ(eventTypes(), std::vector<std::string>{"korvel.storage.delegate_stake"});
}

TEST_F(DelegationTest, HexValidatorRewardsAndUndelegation) {
  // Twenty bytes of 0x41, the same bytes as the fixture's validator, so the hex form must resolve
  // to that validator.
  const std::string hex = "0x4141414141414141414141414141414141414141";
  auto first = run(&LegacyDelegateStakeAs, delegate(kvl(1000), hex));
  ASSERT_TRUE(first) << first.error().text();
  // The response repeats the hex text as sent, while the event checked next holds the bech32 form.
  EXPECT_EQ(first->validator(), hex);
  EXPECT_EQ(*ctx().events().events().back().find("validator"),
            chain::valAddressToBech32(validator_));

  // The distribution account gets the same 77 wei that are then set as pending, so it has the
  // coins to pay them out during the next delegation.
  ASSERT_TRUE(host_.fund(host_.accounts().GetModuleAddress("distribution"),
                         chain::Coins::of(host_.staking().BondDenom(ctx()).value(), 77)));
  host_.staking().setPendingRewards(ctx(), delegator_, validator_, 77);
  auto second = run(&LegacyDelegateStakeAs, delegate(kvl(1000)));
  ASSERT_TRUE(second) << second.error().text();
  const auto& events = ctx().events().events();
  // The reward event comes just before the closing delegate_stake event, so it is second from the
  // end.
  const auto& withdraw = events[events.size() - 2];
  EXPECT_EQ(withdraw.type, "korvel.storage.auto_withdraw");
  EXPECT_EQ(*withdraw.find("amount_wei"), "77");
  EXPECT_EQ(second->delegated_stake(), kvl(2000).toString());

  // Two delegations of 1000 KVL make 2000 KVL of stake, so this asks for one wei too much.
  auto more = run(&LegacyUndelegateStakeAs, undelegate(kvl(2000) + math::Int(1)));
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is(ErrInsufficientStake));
  EXPECT_THAT(more.error().text(), HasSubstr("insufficient delegated stake: have "));

  auto v = *host_.staking().GetValidator(ctx(), validator_);
  // Once the validator is unbonding, new stake is refused but the existing stake can still be
  // withdrawn in full.
  v.status = chain::BondStatus::Unbonding;
  ASSERT_TRUE(host_.staking().setValidator(ctx(), v));
  auto refused = run(&LegacyDelegateStakeAs, delegate(kvl(1000)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "validator is not active: invalid request");
  auto all = run(&LegacyUndelegateStakeAs, undelegate(kvl(2000)));
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->delegated_stake(), "0");
  EXPECT_EQ(*ctx().events().events().back().find("delegated_stake_wei"), "0");

  // The full withdrawal removed the delegation, so even one wei fails as "no delegation found" and
  // not as insufficient stake.
  auto none = run(&LegacyUndelegateStakeAs, undelegate(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no delegation found: invalid request");
}

TEST_F(DelegationTest, AnUndelegationReportsOnlyTheRewardsPaidOnTheWay) {
  ASSERT_TRUE(run(&LegacyDelegateStakeAs, delegate(kvl(1000))));
  ASSERT_TRUE(host_.fund(host_.accounts().GetModuleAddress("distribution"),
                         chain::Coins::of(host_.staking().BondDenom(ctx()).value(), 5)));
  host_.staking().setPendingRewards(ctx(), delegator_, validator_, 5);
  (void)ctx().events().take();
  // Takes back 400 of 1000 KVL with 5 wei of rewards pending. The reward event must say 5, which
  // shows that the 400 KVL are not counted as rewards.
  auto r = run(&LegacyUndelegateStakeAs, undelegate(kvl(400)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->released(), kvl(400).toString());
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"korvel.storage.auto_withdraw",
                                                    "korvel.storage.undelegate_stake"}));
  for (const auto& e : ctx().events().events()) {
    if (e.type == "korvel.storage.auto_withdraw") {
      EXPECT_EQ(*e.find("amount_wei"), "5");
    }
  }
}

TEST_F(DelegationTest, BadValidatorAndMissingRouter) {
  auto bad = run(&LegacyDelegateStakeAs, delegate(kvl(1000), "nope"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("invalid validator \"nope\": "));

  // A keeper that differs in having a null router. The message itself is valid, so it passes the
  // earlier checks and fails only at routing. The handler is called directly because the run
  // helper is tied to the fixture's keeper.
  Keeper unrouted(storeKey_, host_.bank(), host_.accounts(), host_.staking(), nullptr, bech(0xa0),
                  std::string(kDenom));
  chain::Branch branch = ctx().CacheContext();
  auto r = LegacyDelegateStakeAs(unrouted, branch.ctx(), delegate(kvl(1000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "msg service router is not configured: invalid request");
}

}  // namespace
}  // namespace korvel::storage::testing
