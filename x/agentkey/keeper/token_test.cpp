/*
 * Tests token policies, token modes and transfers from the message handlers down to the call data
 * sent to a fake EVM. The fixture registers one agent key and gives one token address contract
 * code. Policy tests set limits through the message server and then spend through SpendTokenMsg on
 * a branch, so a refused spend leaves no trace; transfer tests script the contract's answer and
 * inspect the recorded call. Block time stays at kT0 unless a test opens a later block, and the
 * expected daily windows depend on that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "util/hex.h"
#include "x/agentkey/keeper/ledger_math.h"
#include "x/agentkey/keeper/msg_server_fixture.h"
#include "x/agentkey/keeper/token_policies.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/token_text.h"

namespace korvel::agentkey::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kToken[] = "0x00000000000000000000000000000000000000aa";

// Dereferences without a check, so it is meant for well-formed address literals.
chain::EvmAddress evmOf(std::string_view hex) { return *parseEthAddress(hex); }

class TokenTest : public AgentKeyMsgTest {
 protected:
  TokenTest() {
    agent_ = registerKey(registration(1, {"transfer_funds"}));
    // Any code will do: it makes the address count as a contract, which ExecuteTokenTransfer
    // requires before it calls.
    host_.evm().setCode(evmOf(kToken), asBytes("code"));
  }

  Result<v1::MsgSetTokenPolicyResponse> setPolicy(std::string token, std::string perAction,
                                                  std::string daily) {
    v1::MsgSetTokenPolicy m;
    m.set_master(chain::accAddressToBech32(master_));
    m.set_agent_address(agent_);
    m.set_token(std::move(token));
    m.set_per_action_limit(std::move(perAction));
    m.set_daily_limit(std::move(daily));
    return run(&MsgServer::SetTokenPolicy, m);
  }
  // The sender is the master, whose tokens would move. The spend check does not read that field,
  // so the same message serves both spend and TransferToken.
  v1::MsgTransferToken transfer(std::string amount, std::string token = kToken) {
    v1::MsgTransferToken m;
    m.set_from(chain::accAddressToBech32(master_));
    m.set_token(std::move(token));
    m.set_to("0x00000000000000000000000000000000000000bb");
    m.set_amount(std::move(amount));
    return m;
  }
  v1::MsgSetTokenMode modeMsg(v1::TokenMode mode) {
    v1::MsgSetTokenMode m;
    m.set_master(chain::accAddressToBech32(master_));
    m.set_agent_address(agent_);
    m.set_mode(mode);
    return m;
  }
  // Commits the branch only on success, so usage from accepted spends adds up while a refused one
  // changes nothing. The key is read again on each call, which lets a mode set earlier in the test
  // take effect.
  Result<void> spend(const v1::MsgTransferToken& m) {
    chain::Branch branch = ctx().CacheContext();
    auto r = SpendTokenMsg(full_, branch.ctx(), *keeper_.GetKey(ctx(), agent_), m);
    if (r) branch.commit();
    return r;
  }

  std::string agent_;
};

TEST_F(TokenTest, WhitelistPolicyLimitsAgentTransfers) {
  ASSERT_TRUE(setPolicy(kToken, "100", "150"));
  EXPECT_TRUE(spend(transfer("100")));
  // The padded amount shows that surrounding spaces are trimmed; it fills the day exactly, 100 +
  // 50 = 150, and reaching the limit is still allowed.
  EXPECT_TRUE(spend(transfer(" 50 ")));
  auto r = spend(transfer("1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "daily limit exceeded: agent key token limit exceeded");
  // The refused 1 was not added.
  EXPECT_EQ(GetTokenPolicy(keeper_, ctx(), agent_, kToken)->daily_used(), "150");

  // A day later the window is over, so 101 fits the daily limit of 150 and only the per-action
  // limit of 100 can refuse it. That refusal saves nothing; the spend of 1 then restarts the
  // window in the store.
  open(kT0 + kDay);
  r = spend(transfer("101"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "per-action limit exceeded: agent key token limit exceeded");
  EXPECT_TRUE(spend(transfer("1")));
  // The native allowance is never charged by token amounts.
  EXPECT_EQ(allowance(agent_).total_used(), "0");

  // In whitelist mode a token without a policy is refused whatever the amount.
  r = spend(transfer("1", "0x00000000000000000000000000000000000000cc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "0x00000000000000000000000000000000000000cc is not whitelisted: token is not "
            "whitelisted for this agent key");
}

TEST_F(TokenTest, AllowanceGatesEvenInAllTokensMode) {
  v1::MsgSetTokenMode mode = modeMsg(v1::TOKEN_MODE_ALL);
  ASSERT_TRUE(run(&MsgServer::SetTokenMode, mode));
  // No policy exists for this key, so the large amount passes on the mode alone.
  EXPECT_TRUE(spend(transfer("1000000")));

  struct Case {
    int64_t total, daily;
    std::string error;
  };
  // Each case closes one gate and leaves the other unlimited: a total of 0 is frozen, and a daily
  // limit of 0 counts as used up because 0 >= 0.
  for (const Case& c : {Case{0, -1, "allowance is frozen (total limit 0)"},
                        Case{-1, 0, "daily allowance exhausted (daily limit reached)"}}) {
    ASSERT_TRUE(CreateAllowance(keeper_, ctx(), *keeper_.GetKey(ctx(), agent_), c.total, c.daily));
    auto r = spend(transfer("1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error + ": agent key is not active");
  }

  // 2 is the first value past the known modes; the cast is needed because the enum has no name for
  // it.
  mode.set_mode(static_cast<v1::TokenMode>(2));
  auto r = run(&MsgServer::SetTokenMode, mode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown token mode 2: invalid request");
}

TEST_F(TokenTest, TheNativeAllowanceGatesTransfersWithoutBeingCharged) {
  ASSERT_TRUE(run(&MsgServer::SetTokenMode, modeMsg(v1::TOKEN_MODE_ALL)));
  // Sets both limits to 10 and varies only usage and reset time. An ASSERT inside a lambda leaves
  // just the lambda, so the test body would carry on after a failed write.
  const auto withLedger = [&](const char* totalUsed, const char* dailyUsed, int64_t resetAt) {
    v1::Allowance a = allowance(agent_);
    a.set_total_limit("10");
    a.set_total_used(totalUsed);
    a.set_daily_limit("10");
    a.set_daily_used(dailyUsed);
    a.set_day_reset_at(resetAt);
    ASSERT_TRUE(SetAllowance(keeper_, ctx(), a));
  };

  // 10 used of 10 is already exhausted, although today's usage is 0 and the window is open.
  withLedger("10", "0", kT0 + 10);
  auto r = spend(transfer("1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "allowance exhausted (total limit reached): agent key is not active");

  // Today's window is open: the transfer leaves the native usage as it was.
  withLedger("9", "5", kT0 + 10);
  ASSERT_TRUE(spend(transfer("1")));
  EXPECT_EQ(allowance(agent_).total_used(), "9");
  EXPECT_EQ(allowance(agent_).daily_used(), "5");
  EXPECT_EQ(allowance(agent_).day_reset_at(), kT0 + 10);

  // A window already over is reset first, so yesterday's full day does not block.
  withLedger("9", "10", kT0 - 1);
  ASSERT_TRUE(spend(transfer("1")));
  // The usage is 0 and not 1: the reset is stored, but the token amount is not charged to the
  // native allowance.
  EXPECT_EQ(allowance(agent_).daily_used(), "0");
  EXPECT_EQ(allowance(agent_).day_reset_at(), nextUTCMidnight(kT0));
}

TEST_F(TokenTest, TheMasterCapCountsThePoliciesOfAllItsKeys) {
  // The second key has no policy of its own, so the later refusal can only come from the master's
  // total, where the first key's entry gives 1 >= 1.
  const std::string second = registerKey(registration(2, {"transfer_funds"}));
  v1::Params p = keeper_.GetParams(ctx());
  p.set_max_token_entries_per_master(1);
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  ASSERT_TRUE(setPolicy(kToken, "5", "5"));

  v1::MsgSetTokenPolicy other;
  other.set_master(chain::accAddressToBech32(master_));
  other.set_agent_address(second);
  other.set_token("0x00000000000000000000000000000000000000cc");
  other.set_per_action_limit("1");
  other.set_daily_limit("1");
  auto r = run(&MsgServer::SetTokenPolicy, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "at most 1 token entries per account: invalid request");
  // Replacing the one entry there is adds none.
  EXPECT_TRUE(setPolicy(kToken, "7", "7"));
}

TEST_F(TokenTest, PolicyUpdatesKeepTheDayAndCountLimits) {
  // Set with upper-case digits and afterwards addressed in lower case. The later updates find this
  // policy and its 80 used only because the token is normalized before storing.
  ASSERT_TRUE(setPolicy("0x00000000000000000000000000000000000000AA", "-1", "100"));
  ASSERT_TRUE(spend(transfer("80")));
  auto r = setPolicy(kToken, "-1", "50");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "daily_limit below used_today: agent key token limit exceeded");
  // Zero is exempt from the comparison with today's usage that refused 50 just before, and the 80
  // already spent survives the update.
  auto ok = setPolicy(kToken, "-1", "0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->policy().daily_used(), "80");
  EXPECT_TRUE(setPolicy(kToken, "-1", "-1"));
  r = setPolicy(kToken, "-2", "1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("-1 is the only negative limit (unlimited)"));
  r = setPolicy(kToken, "", "1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("per_action_limit and daily_limit are required"));

  v1::Params p = keeper_.GetParams(ctx());
  // With one policy stored and a cap of 1, a second token is refused while replacing the first
  // still works.
  p.set_max_tokens_per_key(1);
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  r = setPolicy("0x00000000000000000000000000000000000000cc", "1", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "at most 1 tokens per key: invalid request");
  EXPECT_TRUE(setPolicy(kToken, "5", "0"));

  v1::MsgRemoveTokenPolicy remove;
  remove.set_master(chain::accAddressToBech32(master_));
  remove.set_agent_address(agent_);
  // This token has no policy, so the removal succeeds without adding an event; the count taken
  // beforehand proves it.
  remove.set_token("0x00000000000000000000000000000000000000cc");
  const size_t before = ctx().events().events().size();
  ASSERT_TRUE(run(&MsgServer::RemoveTokenPolicy, remove));
  EXPECT_EQ(ctx().events().events().size(), before);
  remove.set_token(kToken);
  ASSERT_TRUE(run(&MsgServer::RemoveTokenPolicy, remove));
  EXPECT_EQ(ctx().events().events().back().type, "korvel.agentkey.token_policy_removed");
  EXPECT_EQ(CountTokenPolicies(keeper_, ctx(), agent_), 0u);
}

TEST_F(TokenTest, TransferCallsTheTokenContract) {
  // The scripted answer is empty, as from tokens whose transfer returns nothing, and has to count
  // as success.
  host_.evm().script(evmOf(kToken), [](const chain::Context&, const chain::FakeEvm::Call&) {
    return Result<chain::EvmCallResult>(chain::EvmCallResult{});
  });
  auto r = run(&MsgServer::TransferToken, transfer("255"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(host_.evm().calls().size(), 1u);
  const auto& call = host_.evm().calls().back();
  // Four selector bytes and two 32-byte words make 68 bytes: the recipient is padded on the left,
  // and 255 becomes ff at the end of the last word.
  EXPECT_EQ(hexEncode(call.data),
            "a9059cbb"
            "00000000000000000000000000000000000000000000000000000000000000bb"
            "00000000000000000000000000000000000000000000000000000000000000ff");
  EXPECT_EQ(call.data.size(), 68u);
  EXPECT_EQ(call.gasCap, 300000u);
  EXPECT_TRUE(call.commit);
  EXPECT_FALSE(call.callFromPrecompile);
  EXPECT_EQ(call.from, evmOf("0x1111111111111111111111111111111111111111"));
  const auto& event = ctx().events().events().back();
  EXPECT_EQ(event.type, "korvel.agentkey.token_transfer");
  EXPECT_EQ(*event.find("to"), "0x00000000000000000000000000000000000000bb");

  // A 32-byte zero word is an ABI-encoded false, so the transfer fails although the call itself
  // went through.
  host_.evm().script(evmOf(kToken), [](const chain::Context&, const chain::FakeEvm::Call&) {
    return Result<chain::EvmCallResult>(chain::EvmCallResult{Bytes(32, 0), 0});
  });
  auto f = run(&MsgServer::TransferToken, transfer("1"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "token returned false: token transfer failed");

  // This address was given no code, so the transfer stops before any call.
  f = run(&MsgServer::TransferToken, transfer("1", "0x00000000000000000000000000000000000000cc"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(),
            "0x00000000000000000000000000000000000000cc is not a contract: token transfer failed");
}

TEST(TokenText, Rules) {
  EXPECT_EQ(NormalizeTokenAddress("0XABCDEF0000000000000000000000000000000001"),
            "0xabcdef0000000000000000000000000000000001");
  EXPECT_EQ(NormalizeTokenAddress("zz").error().text(),
            "invalid token address \"zz\": invalid request");
  EXPECT_EQ(ParseTokenAmount("\t42 "), math::Int(42));
  EXPECT_EQ(ParseTokenAmount("0").error().text(), "token amount must be positive: invalid request");
  EXPECT_EQ(ParseTokenAmount("1.5").error().text(),
            "invalid token amount \"1.5\": invalid request");
  // Forty digits without a 0x prefix are read as an address; it is the zero value that gets
  // refused.
  EXPECT_EQ(ParseRecipient(std::string(40, '0')).error().text(),
            "recipient must not be the zero address: invalid request");
  EXPECT_EQ(ParseRecipient(bech(0x22)), evmOf("0x2222222222222222222222222222222222222222"));
  EXPECT_EQ(ParseRecipient("bob").error().text(),
            "invalid recipient address \"bob\": invalid request");
  // Text with the chain's prefix gets a different error from plain nonsense such as "bob".
  EXPECT_THAT(ParseRecipient("korvel1xyz").error().text(), HasSubstr("invalid recipient: "));
}

}  // namespace
}  // namespace korvel::agentkey::testing
