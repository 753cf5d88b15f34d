// The framework keepers as the host wires them: staking, authz, fee grants and the EVM fake.

#include <gtest/gtest.h>

#include "chain/address.h"
#include "cosmos/authz/v1beta1/tx.pb.h"
#include "cosmos/bank/v1beta1/tx.pb.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "cosmos/feegrant/v1beta1/tx.pb.h"
#include "cosmos/staking/v1beta1/tx.pb.h"
#include "crypto/keccak.h"
#include "testing/chain_host/chain_host.h"
#include "testing/chain_host/toy_module.h"

namespace korvel::testing {
namespace framework_test {

namespace pb = korvel::toy::v1;
using chain::Coins;

// Twenty copies of one byte, so different fills give different addresses and the same fill gives
// the same address again. Tests also use an unused fill, such as account(8), for an address that
// nothing is stored under.
Bytes account(uint8_t fill) { return Bytes(20, fill); }
std::string bech(const Bytes& a) { return chain::accAddressToBech32(a); }

// Wires the toy module into a host and starts the chain. googletest builds a new fixture for each
// test, so balances begin at 10000 akvl for alice_ and 0 for bob_, whatever another test did.
class FrameworkTest : public ::testing::Test {
 protected:
  FrameworkTest() {
    host_.accounts().addModuleAccount("toy");
    host_.addModule(std::make_shared<toy::ToyModule>(host_.storeKey("toy"), host_.bank(),
                                                     host_.router(), host_.registry(), "akvl"));
    // The default instance names the protobuf type, and the factory turns a stored record of that
    // type back into its C++ authorization. The reference cast throws std::bad_cast if it is
    // handed another message type.
    host_.authz().registerAuthorizationType(pb::CountedAuthorization::default_instance(),
                                            [](const google::protobuf::Message& m) {
                                              return std::make_unique<toy::CountedAuthorization>(
                                                  dynamic_cast<const pb::CountedAuthorization&>(m));
                                            });
    EXPECT_TRUE(host_.initChain());
    // The members below have in-class initialisers, which run before the constructor body, so
    // alice_ already holds its address here.
    EXPECT_TRUE(host_.fund(alice_, Coins::of("akvl", 10000)));
    EXPECT_TRUE(
        host_.fund(host_.accounts().GetModuleAddress("distribution"), Coins::of("akvl", 500)));
  }

  // Takes a new query view on each call, so a balance read after run() includes the block that was
  // just made.
  math::Int balance(const Bytes& a) {
    auto v = host_.queryView();
    return host_.bank().GetBalance(v.ctx, a, "akvl").amount;
  }
  // Puts the transaction in a block of its own and returns its result. A refused transaction does
  // not fail the block: the refusal is in the TxResult, so callers must check ok(), code or log
  // themselves.
  TxResult run(Tx tx) {
    auto b = host_.runBlock({std::move(tx)});
    EXPECT_TRUE(b) << b.error().text();
    return b->txs.at(0);
  }

  ChainHost host_;
  Bytes alice_ = account(1);
  Bytes bob_ = account(2);
  Bytes valOp_ = account(9);
};

// Follows 3000 akvl from alice_ into the bonded pool and 1000 of them out again, then reads the
// same position back through the keeper's lookups.
TEST_F(FrameworkTest, StakingDelegatesThroughTheRouterAndPaysRewards) {
  // The last two fields are the validator's tokens and its total shares. Both start at zero, so
  // all that is bonded later comes from the delegation below.
  ASSERT_TRUE(host_.write([&](chain::Context& ctx) {
    return host_.staking().setValidator(
        ctx, chain::Validator{valOp_, Bytes(20, 0xcc), chain::BondStatus::Bonded, 0, 0});
  }));
  cosmos::staking::v1beta1::MsgDelegate d;
  d.set_delegator_address(bech(alice_));
  d.set_validator_address(chain::valAddressToBech32(valOp_));
  d.mutable_amount()->set_denom("akvl");
  d.mutable_amount()->set_amount("3000");
  ASSERT_TRUE(run(Tx::of({alice_}, d)).ok());

  // Puts 7 akvl of rewards straight into state, to be paid out by the undelegation that follows.
  // The return type is spelled out because "return {}" gives the lambda nothing to deduce it from.
  ASSERT_TRUE(host_.write([&](chain::Context& ctx) -> Result<void> {
    host_.staking().setPendingRewards(ctx, alice_, valOp_, 7);
    return {};
  }));
  cosmos::staking::v1beta1::MsgUndelegate u;
  u.set_delegator_address(bech(alice_));
  u.set_validator_address(chain::valAddressToBech32(valOp_));
  *u.mutable_amount() = d.amount();
  // The copied coin supplies the denom and only the number is replaced; d still holds 3000.
  u.mutable_amount()->set_amount("1000");
  TxResult r = run(Tx::of({alice_}, u));
  ASSERT_TRUE(r.ok()) << r.log;
  auto resp = r.response<cosmos::staking::v1beta1::MsgUndelegateResponse>(0);
  // timeUnix() is read after the block, so the unbonding period is counted from the time of the
  // block that ran the undelegation.
  EXPECT_EQ(resp->completion_time().seconds(), host_.timeUnix() + chain::kUnbondingSeconds);

  // 10000 - 3000 + 7 = 7007: the rewards arrive at once, the 1000 undelegated tokens do not.
  EXPECT_EQ(balance(alice_), 10000 - 3000 + 7);  // undelegated tokens are unbonding
  // Undelegating moves tokens between the two pools: 3000 - 1000 = 2000 stay bonded and 1000 wait
  // in the other, so the sum is still 3000.
  EXPECT_EQ(balance(host_.accounts().GetModuleAddress("bonded_tokens_pool")), 2000);
  EXPECT_EQ(balance(host_.accounts().GetModuleAddress("not_bonded_tokens_pool")), 1000);

  auto view = host_.queryView();
  auto& staking = host_.staking();
  // The lookup key is the consensus address given to setValidator, not the operator address valOp_
  // that the delegation calls use.
  auto v = staking.GetValidatorByConsAddr(view.ctx, Bytes(20, 0xcc));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, chain::BondStatus::Bonded);
  auto del = staking.GetDelegation(view.ctx, alice_, valOp_);
  ASSERT_TRUE(del);
  // A delegation records shares, so they are converted at the validator's rate before being
  // compared with a token amount.
  EXPECT_EQ(v->TokensFromShares(del->shares), 2000);
  auto none = staking.GetDelegation(view.ctx, bob_, valOp_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(chain::kErrNoDelegation));
  EXPECT_EQ(none.error().text(), "no delegation for (address, validator) tuple");
  EXPECT_TRUE(staking.GetValidator(view.ctx, account(8)).error().is(chain::kErrNoValidatorFound));
  EXPECT_EQ(*staking.BondDenom(view.ctx), "akvl");

  // One more than the 2000 still delegated, the smallest amount that has to be refused.
  u.mutable_amount()->set_amount("2001");
  TxResult over = run(Tx::of({alice_}, u));
  EXPECT_EQ(over.codespace, "staking");
  EXPECT_EQ(over.code, chain::kErrNotEnoughDelegationShares.code);
}

// The value is tokens * shares / total shares, cut to a whole number: 10 * 2 / 3 = 6.67 gives 6,
// and all 3 shares give exactly 10. With zero total shares the result is 0 instead of a division
// by zero.
TEST_F(FrameworkTest, TokensFromSharesRoundsDown) {
  chain::Validator v{valOp_, {}, chain::BondStatus::Bonded, 10, 3};
  EXPECT_EQ(v.TokensFromShares(1), 3);  // 10/3 = 3.33
  EXPECT_EQ(v.TokensFromShares(2), 6);
  EXPECT_EQ(v.TokensFromShares(3), 10);
  EXPECT_EQ((chain::Validator{valOp_, {}, chain::BondStatus::Bonded, 10, 0}).TokensFromShares(5),
            0);
}

// alice_ grants bob_ two uses of MsgPut, and bob_ spends them by wrapping her messages in MsgExec.
// The count goes from 2 to 1, and the second use removes the grant.
TEST_F(FrameworkTest, AuthzExecRunsGrantedMessagesAsTheGranter) {
  pb::CountedAuthorization a;
  a.set_msg_type_url("/korvel.toy.v1.MsgPut");
  a.set_uses_left(2);
  cosmos::authz::v1beta1::MsgGrant g;
  g.set_granter(bech(alice_));
  g.set_grantee(bech(bob_));
  *g.mutable_grant()->mutable_authorization() = chain::packAny(a);
  ASSERT_TRUE(run(Tx::of({alice_}, g)).ok());

  // Two identities are involved: the inner message names alice_ as its signer, while bob_ signs
  // the transaction around it. The payment of 1 akvl makes it visible whose account is charged.
  auto exec = [&](const std::string& key) {
    pb::MsgPut p;
    p.set_signer(bech(alice_));
    p.set_key(key);
    p.set_pay_amount("1");
    cosmos::authz::v1beta1::MsgExec e;
    e.set_grantee(bech(bob_));
    *e.add_msgs() = chain::packAny(p);
    return run(Tx::of({bob_}, e));
  };
  EXPECT_TRUE(exec("a").ok());
  {
    auto view = host_.queryView();
    // The authz keeper takes the grantee first and the granter second, the reverse of the fee
    // grant keeper. Both are plain Bytes, so the compiler does not catch a swap.
    auto grants = host_.authz().GetAuthorizations(view.ctx, bob_, alice_);
    ASSERT_TRUE(grants);
    ASSERT_EQ(grants->size(), 1u);
    EXPECT_EQ(dynamic_cast<const pb::CountedAuthorization&>((*grants)[0]->record()).uses_left(),
              1u);
  }
  EXPECT_TRUE(exec("b").ok());
  TxResult third = exec("c");  // the grant was used up and removed
  EXPECT_EQ(third.codespace, "authz");
  EXPECT_EQ(third.code, chain::kErrNoAuthorizationFound.code);
  // Two puts at 1 akvl each; the refused third one charged nothing.
  EXPECT_EQ(balance(alice_), 10000 - 2);  // the granter paid

  // A message type the grant does not cover, and a granter who granted nothing.
  cosmos::bank::v1beta1::MsgSend send;
  send.set_from_address(bech(alice_));
  send.set_to_address(bech(bob_));
  auto* c = send.add_amount();
  c->set_denom("akvl");
  c->set_amount("5");
  cosmos::authz::v1beta1::MsgExec e;
  e.set_grantee(bech(bob_));
  *e.add_msgs() = chain::packAny(send);
  TxResult refused = run(Tx::of({bob_}, e));
  EXPECT_EQ(refused.code, chain::kErrNoAuthorizationFound.code);
  // None of the 5 akvl moved, so the inner send was not run.
  EXPECT_EQ(balance(bob_), 0);
}

// Moves the block time to either side of a grant's expiration. A grant counts while the time is
// before the expiration and stops counting at that very second.
TEST_F(FrameworkTest, AuthzGrantsExpireAndDeleteReportsMissing) {
  pb::CountedAuthorization rec;
  rec.set_msg_type_url("/korvel.toy.v1.MsgPut");
  rec.set_uses_left(5);
  toy::CountedAuthorization auth(rec);
  int64_t now = host_.timeUnix();
  ASSERT_TRUE(host_.write([&](chain::Context& ctx) {
    return host_.authz().SaveGrant(ctx, bob_, alice_, auth, now + 8);
  }));
  // An expiration equal to the current time is already too early and is refused. The grant saved
  // just before is untouched, as the listing at now + 7 shows.
  ASSERT_FALSE(host_.write(
      [&](chain::Context& ctx) { return host_.authz().SaveGrant(ctx, bob_, alice_, auth, now); }));
  ASSERT_TRUE(host_.runBlock({}, BlockParams{.timeUnix = now + 7}));
  {
    auto view = host_.queryView();
    EXPECT_EQ(host_.authz().GetAuthorizations(view.ctx, bob_, alice_)->size(), 1u);
  }
  ASSERT_TRUE(host_.runBlock({}, BlockParams{.timeUnix = now + 8}));
  auto view = host_.queryView();
  EXPECT_TRUE(host_.authz().GetAuthorizations(view.ctx, bob_, alice_)->empty());
  // Still stored: the listing with expired grants shows it.
  EXPECT_EQ(host_.authz().GetAuthorizationsWithExpired(view.ctx, bob_, alice_)->size(), 1u);
  // A grant is deleted by grantee, granter and message type. The pair still has its expired MsgPut
  // record, but nothing was granted for MsgFail, so the call reports that none was found.
  auto del = host_.write([&](chain::Context& ctx) {
    return host_.authz().DeleteGrant(ctx, bob_, alice_, "/korvel.toy.v1.MsgFail");
  });
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().is(chain::kErrNoAuthorizationFound));
}

// Takes one allowance through its life. The limit starts at 100, is rewritten to 40, drops to 25
// after a use of 15, and goes away with the revoke.
TEST_F(FrameworkTest, FeeAllowancesGrantReadUpdateUseAndRevoke) {
  namespace fg = cosmos::feegrant::v1beta1;
  auto& fees = host_.feeGrant();
  int64_t now = host_.timeUnix();
  fg::BasicAllowance basic;
  auto* limit = basic.add_spend_limit();
  limit->set_denom("akvl");
  limit->set_amount("100");
  basic.mutable_expiration()->set_seconds(now + 3600);

  fg::MsgGrantAllowance grant;
  grant.set_granter(bech(alice_));
  grant.set_grantee(bech(bob_));
  *grant.mutable_allowance() = chain::packAny(basic);
  TxResult granted = run(Tx::of({alice_}, grant));
  ASSERT_TRUE(granted.ok()) << granted.log;
  EXPECT_EQ(granted.events.at(0).type, "set_feegrant");
  // A second grant for the same pair is refused rather than replacing the first, so changing a
  // limit takes UpdateAllowance, as below.
  TxResult again = run(Tx::of({alice_}, grant));
  EXPECT_EQ(again.log, "fee allowance already exists: invalid request");

  ASSERT_TRUE(host_.write([&](chain::Context& ctx) -> Result<void> {
    auto a = fees.GetAllowance(ctx, alice_, bob_);
    if (!a) return fail(a.error());
    // A pointer cast gives null for another allowance type, where the reference casts elsewhere in
    // these tests would throw.
    auto* b = dynamic_cast<fg::BasicAllowance*>(a->get());
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(b->spend_limit(0).amount(), "100");
    b->mutable_spend_limit(0)->set_amount("40");
    if (auto r = fees.UpdateAllowance(ctx, alice_, bob_, *b); !r) return r;
    // 40 - 15 leaves 25, so the 26 asked for next is one too many. That refused use takes nothing
    // off: the limit still reads 25 afterwards.
    if (auto r = fees.UseGrantedFees(ctx, alice_, bob_, Coins::of("akvl", 15)); !r) return r;
    auto over = fees.UseGrantedFees(ctx, alice_, bob_, Coins::of("akvl", 26));
    EXPECT_TRUE(over.error().is(chain::kErrFeeLimitExceeded));
    auto after = fees.GetAllowance(ctx, alice_, bob_);
    EXPECT_EQ(dynamic_cast<fg::BasicAllowance&>(**after).spend_limit(0).amount(), "25");
    return {};
  }));

  fg::MsgRevokeAllowance revoke;
  revoke.set_granter(bech(alice_));
  revoke.set_grantee(bech(bob_));
  ASSERT_TRUE(run(Tx::of({alice_}, revoke)).ok());
  // Revoking is not idempotent: with the allowance gone, the same message fails with a not-found
  // error.
  TxResult missing = run(Tx::of({alice_}, revoke));
  EXPECT_EQ(missing.codespace, "sdk");
  EXPECT_EQ(missing.code, chain::kErrNotFound.code);
  EXPECT_EQ(missing.log, "fee-grant not found: not found");
  auto view = host_.queryView();
  auto gone = fees.GetAllowance(view.ctx, alice_, bob_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(chain::kErrNotFound));

  // The revoke handler reached through the router, as modules use it.
  const auto* h = host_.router().Handler(revoke);
  ASSERT_NE(h, nullptr);
}

// The fake is set up directly through setCode and script, outside chain state, so changes show at
// once even through a view taken earlier.
TEST_F(FrameworkTest, EvmFakeAnswersScriptedCalls) {
  chain::EvmAddress token{};
  token[19] = 0x42;
  chain::EvmAddress from{};
  from[0] = 1;
  auto& evm = host_.evm();
  auto view = host_.queryView();
  // An address without code reports the hash of empty input, not a zero hash.
  EXPECT_EQ(evm.GetCodeHash(view.ctx, token), keccak256({}));
  evm.setCode(token, Bytes{0x60, 0x00});
  EXPECT_EQ(evm.GetCodeHash(view.ctx, token), keccak256(Bytes{0x60, 0x00}));
  evm.script(
      token,
      [](const chain::Context&, const chain::FakeEvm::Call& c) -> Result<chain::EvmCallResult> {
        // Failing here lets one script show both outcomes: the 68-byte call succeeds and the
        // 3-byte call returns this error.
        if (c.data.size() != 68) return fail("bad call data");
        // A 32-byte big-endian word holding 1, which is why the check below looks at the last
        // byte.
        return chain::EvmCallResult{concat(Bytes(31, 0), Bytes{1}), 21000};
      });
  auto r = evm.CallEVMWithData(view.ctx, from, token, Bytes(68, 0), true, false, 300000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret.back(), 1);
  EXPECT_FALSE(evm.CallEVMWithData(view.ctx, from, token, Bytes(3, 0), true, false, 300000));
  chain::EvmAddress other{};
  // No script was set for this address, so the call fails instead of returning an empty success.
  EXPECT_FALSE(evm.CallEVMWithData(view.ctx, from, other, {}, true, false, 300000));
  // Calls are recorded whether or not they succeed: one good, one refused by the script, one
  // without a script.
  ASSERT_EQ(evm.calls().size(), 3u);
  EXPECT_EQ(evm.calls()[0].gasCap, 300000u);
  EXPECT_TRUE(evm.calls()[0].commit);
}

}  // namespace
}  // namespace korvel::testing
