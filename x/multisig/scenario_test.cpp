// A wallet's life on the test host: creation, a proposal, approvals, execution as the wallet,
// and the refusals a transaction reports.

#include "x/multisig/module_fixture.h"

namespace korvel::multisig::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Written out instead of computed with WalletAddressBech32 and ProposalID, so a change in how
// either value is derived fails these tests instead of altering both sides of a comparison.
constexpr std::string_view kTeamAddress = "korvel10snycdrn3l8lk5d74e0f3dv2hvrk2xefsef74w";
constexpr std::string_view kFirstProposal = "prop_cb1e6e229c6a";

class ScenarioTest : public MultisigHostTest {
 protected:
  ScenarioTest() {
    std::vector<Bytes> accounts = {account(0x0a), account(0x0b), account(0x0c)};
    // Sorts by bech32 text, the order in which creation stores members. Raw bytes could sort
    // differently, because the bech32 alphabet is not in ASCII order.
    std::sort(accounts.begin(), accounts.end(), [](const Bytes& x, const Bytes& y) {
      return chain::accAddressToBech32(x) < chain::accAddressToBech32(y);
    });
    for (size_t i = 0; i < 3; ++i) {
      acc_[i] = accounts[i];
      name_[i] = chain::accAddressToBech32(accounts[i]);
    }
    start();
    // The wallet does not exist yet, but its address depends on the id alone, so it can be funded
    // in advance.
    EXPECT_TRUE(host_.fund(WalletAddress("team"), chain::Coins::of("akvl", math::Int(1000))));
  }

  // "team" of [C, A, B] with threshold 2, created by an outsider.
  TxResult createTeam() {
    return deliver(account(0x01),
                   createWallet(bech(0x01), "team", {name_[2], name_[0], name_[1]}, 2));
  }

  Bytes acc_[3];
  std::string name_[3];  // A < B < C
};

TEST_F(ScenarioTest, CreateWalletAnswersTheAddressAndStoresSortedMembers) {
  TxResult r = createTeam();
  ASSERT_TRUE(r.ok()) << r.log;
  auto resp = r.response<v1::MsgCreateWalletResponse>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->wallet_id(), "team");
  EXPECT_EQ(resp->address(), kTeamAddress);
  auto w = wallet("team");
  ASSERT_TRUE(w);
  // Given as C, A, B and stored as A, B, C. Creation sorts the members, while a genesis import
  // keeps the order of its file.
  EXPECT_THAT(w->members(), ElementsAre(name_[0], name_[1], name_[2]));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].type, "korvel.multisig.create_wallet");
  EXPECT_EQ(
      r.events[0].attributes,
      (std::vector<chain::Attribute>{
          {"wallet_id", "team"}, {"address", std::string(kTeamAddress)}, {"threshold", "2"}}));
  // The same wallet by its address.
  auto byAddress = wallet(std::string(kTeamAddress));
  ASSERT_TRUE(byAddress);
  EXPECT_EQ(byAddress->wallet_id(), "team");
}

TEST_F(ScenarioTest, OneProposalPerNonceAndCancelByTheProposerOnly) {
  ASSERT_TRUE(createTeam().ok());
  auto send = sendOf(std::string(kTeamAddress), bech(0x77), 100);
  TxResult r = deliver(acc_[0], proposeMsg(name_[0], "team", {&send}));
  ASSERT_TRUE(r.ok()) << r.log;
  // The id is derived from the wallet id and its nonce, here "team" and 0.
  EXPECT_EQ(r.response<v1::MsgProposeResponse>(0)->proposal_id(), kFirstProposal);
  EXPECT_TRUE(r.events.empty());

  // The proposer is not part of the id, so B's proposal at nonce 0 collides with A's even though
  // another member sends it.
  r = deliver(acc_[1], proposeMsg(name_[1], "team", {&send}));
  EXPECT_EQ(r.codespace, "multisig");
  EXPECT_EQ(r.code, 1300u);
  EXPECT_EQ(r.log, "proposal already exists: invalid request");

  // B is a member of the wallet, but membership is not enough to cancel: A made this proposal.
  r = deliver(acc_[1], onProposal<v1::MsgCancel>(name_[1], std::string(kFirstProposal)));
  EXPECT_EQ(r.code, 1309u);
  EXPECT_EQ(r.log, "signer " + name_[1] + " did not propose " + std::string(kFirstProposal) +
                       ": not authorized by the wallet");
  EXPECT_EQ(proposal(std::string(kFirstProposal))->status(), "pending");
}

TEST_F(ScenarioTest, ExecuteByANonMemberSendsFromTheWallet) {
  ASSERT_TRUE(createTeam().ok());
  auto send = sendOf(std::string(kTeamAddress), bech(0x77), 100);
  ASSERT_TRUE(deliver(acc_[0], proposeMsg(name_[0], "team", {&send})).ok());
  const std::string id(kFirstProposal);
  // Proposing already counts as A's approval, which makes one of the two needed, so this attempt
  // fails. The single approval from C that follows reaches the threshold.
  TxResult r = deliver(account(0x99), onProposal<v1::MsgExecute>(bech(0x99), id));
  EXPECT_EQ(r.code, 1304u);
  ASSERT_TRUE(deliver(acc_[2], onProposal<v1::MsgApprove>(name_[2], id)).ok());

  // The executor 0x99 is no member. The collected approvals authorize the execution, not the
  // account that sends it.
  r = deliver(account(0x99), onProposal<v1::MsgExecute>(bech(0x99), id));
  ASSERT_TRUE(r.ok()) << r.log;
  EXPECT_EQ(r.response<v1::MsgExecuteResponse>(0)->status(), "executed");
  EXPECT_EQ(balance(account(0x77)), math::Int(100));
  EXPECT_EQ(balance(WalletAddress("team")), math::Int(900));
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.front().type, "transfer");  // the inner send's, kept in the transaction's
  EXPECT_EQ(r.events.back().type, "korvel.multisig.execute");
  EXPECT_EQ(r.events.back().attributes,
            (std::vector<chain::Attribute>{{"proposal_id", id}, {"wallet_id", "team"}}));
  auto p = proposal(id);
  EXPECT_EQ(p->status(), "executed");
  // The time recorded is the block's time on the host, not a wall clock.
  EXPECT_EQ(p->executed_at_unix(), host_.timeUnix());
  // The nonce moves from 0 to 1, so the next proposal of this wallet gets a new id.
  EXPECT_EQ(wallet("team")->nonce(), 1u);
}

TEST_F(ScenarioTest, InnerMessageWithAnotherSignerIsRefusedWhole) {
  ASSERT_TRUE(createTeam().ok());
  // Funded so that the second send could be paid; the refusal must then come from its signer.
  ASSERT_TRUE(host_.fund(account(0x55), chain::Coins::of("akvl", math::Int(50))));
  auto fromWallet = sendOf(std::string(kTeamAddress), bech(0x77), 100);
  auto fromOther = sendOf(bech(0x55), bech(0x77), 50);
  // Proposing accepts the mixed messages, since inner signers are checked at execution.
  ASSERT_TRUE(deliver(acc_[0], proposeMsg(name_[0], "team", {&fromWallet, &fromOther})).ok());
  const std::string id(kFirstProposal);
  ASSERT_TRUE(deliver(acc_[1], onProposal<v1::MsgApprove>(name_[1], id)).ok());

  // The account 0x55 signs this transaction itself, and its inner send is still refused. Each
  // inner message must be signed by the wallet address, whoever executes the proposal.
  TxResult r = deliver(account(0x55), onProposal<v1::MsgExecute>(bech(0x55), id));
  EXPECT_EQ(r.codespace, "multisig");
  EXPECT_EQ(r.code, 1300u);
  EXPECT_THAT(r.log, HasSubstr("not authorized by the wallet"));
  EXPECT_EQ(r.log,
            "execute: inner message cosmos.bank.v1beta1.MsgSend must be signed by the wallet "
            "address " +
                std::string(kTeamAddress) + ": not authorized by the wallet: invalid request");
  // The first send ran before the refusal; the host dropped it with the rest.
  EXPECT_EQ(balance(account(0x77)), math::Int(0));
  EXPECT_EQ(balance(WalletAddress("team")), math::Int(1000));
  // A failed execution uses nothing up: the proposal stays pending and the nonce stays at 0.
  EXPECT_EQ(proposal(id)->status(), "pending");
  EXPECT_EQ(wallet("team")->nonce(), 0u);
}

TEST_F(ScenarioTest, ProposalThatExecutesItselfFailsAtOnce) {
  ASSERT_TRUE(createTeam().ok());
  const std::string id(kFirstProposal);
  // The id can be named before the proposal exists because it follows from the wallet id and
  // nonce. The wallet is its own executor here, so the inner message passes the signer check.
  auto self = onProposal<v1::MsgExecute>(std::string(kTeamAddress), id);
  ASSERT_TRUE(deliver(acc_[0], proposeMsg(name_[0], "team", {&self})).ok());
  ASSERT_TRUE(deliver(acc_[1], onProposal<v1::MsgApprove>(name_[1], id)).ok());

  TxResult r = deliver(acc_[0], onProposal<v1::MsgExecute>(name_[0], id));
  EXPECT_EQ(r.code, 1300u);
  EXPECT_THAT(r.log, HasSubstr("proposal not pending"));
  // By the time the inner messages run, the outer execution has already taken the proposal out of
  // pending. The inner execution therefore fails at the first level instead of recursing until the
  // router's limit.
  EXPECT_EQ(
      r.log,
      "execute: execute korvel.multisig.v1.MsgExecute: proposal not pending: invalid request");
  auto p = proposal(id);
  // The change of status was undone with the failed transaction.
  EXPECT_EQ(p->status(), "pending");
  EXPECT_EQ(p->executed_at_unix(), 0);
  EXPECT_EQ(wallet("team")->nonce(), 0u);
  // It can still be cancelled.
  EXPECT_TRUE(deliver(acc_[0], onProposal<v1::MsgCancel>(name_[0], id)).ok());
}

TEST_F(ScenarioTest, MalformedCreatorReachesTheHandlerOtherSignersDoNot) {
  TxResult r = deliver(account(0x01), createWallet("korvel1bad", "w", {name_[0]}, 1));
  EXPECT_EQ(r.codespace, "multisig");
  EXPECT_EQ(r.code, 1300u);
  EXPECT_EQ(r.log, "invalid creator: invalid request");
  // A proposer text that is no account gets the framework's refusal, never a free pass.
  r = deliver(account(0x01), proposeMsg("korvel1bad", "w", {}));
  // The codespace tells the two refusals apart: "sdk" means the framework stopped the message
  // before the module's handler, "multisig" means the handler answered.
  EXPECT_EQ(r.codespace, "sdk");
  EXPECT_EQ(r.code, chain::kErrInvalidAddress.code);
}

// Wallets w0..w(n-1), each with one member M; the proposal of wi executes that of w(i+1), and
// the last one sends out of its wallet. Executing the first nests n executions and the send.
class NestingTest : public MultisigHostTest {
 protected:
  NestingTest() { start(); }

  // With prefix "ok" and n = 3, the proposal of ok0 executes that of ok1, which executes that of
  // ok2, which sends 10 to 0x77. Every threshold is 1, so proposing is approval enough and only
  // the returned first proposal needs executing.
  std::string buildChain(const std::string& prefix, int n) {
    const std::string m = bech(0x0a);
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(deliver(account(0x0a), createWallet(m, prefix + std::to_string(i), {m}, 1)).ok());
    }
    const std::string last = prefix + std::to_string(n - 1);
    // Only the last wallet pays anything, so only it needs funds.
    EXPECT_TRUE(host_.fund(WalletAddress(last), chain::Coins::of("akvl", math::Int(10))));
    // Runs from first to last, so each proposal names a successor that does not exist yet. That
    // works because ProposalID needs just the wallet id and nonce 0, and nothing is looked up
    // until execution.
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      // The executor must be this wallet's own address, as the proposal is run in its name. For
      // the last wallet this message names a wallet that does not exist, and it stays unused.
      v1::MsgExecute next = onProposal<v1::MsgExecute>(
          WalletAddressBech32(id), ProposalID(prefix + std::to_string(i + 1), 0));
      auto send = sendOf(WalletAddressBech32(id), bech(0x77), 10);
      // The cast gives both branches one pointer type; two different message classes have no
      // common one by themselves.
      const google::protobuf::Message* inner =
          i + 1 < n ? static_cast<const google::protobuf::Message*>(&next) : &send;
      EXPECT_TRUE(deliver(account(0x0a), proposeMsg(m, id, {inner})).ok());
    }
    return ProposalID(prefix + "0", 0);
  }
};

// The longest chain that fits: the executions run at depths 1 to 7 and the send at depth 8, which
// is the limit.
TEST_F(NestingTest, SevenNestedExecutionsRun) {
  const std::string first = buildChain("ok", 7);
  TxResult r = deliver(account(0x0a), onProposal<v1::MsgExecute>(bech(0x0a), first));
  ASSERT_TRUE(r.ok()) << r.log;
  EXPECT_EQ(balance(account(0x77)), math::Int(10));
  for (int i = 0; i < 7; ++i) {
    // Each layer finishes its own proposal, not only the outermost one.
    EXPECT_EQ(proposal(ProposalID("ok" + std::to_string(i), 0))->status(), "executed") << i;
  }
}

TEST_F(NestingTest, EightNestedExecutionsHitTheRouterLimit) {
  const std::string first = buildChain("deep", 8);
  TxResult r = deliver(account(0x0a), onProposal<v1::MsgExecute>(bech(0x0a), first));
  EXPECT_EQ(r.code, 1300u);
  EXPECT_THAT(r.log, HasSubstr("message nesting too deep"));
  // One wallet more puts the eighth execution at depth 8, still allowed, and the send at depth 9,
  // which is refused.
  EXPECT_THAT(r.log, HasSubstr("cosmos.bank.v1beta1.MsgSend at nesting depth 9 (limit 8)"));
  EXPECT_EQ(balance(account(0x77)), math::Int(0));
  // The refusal at the innermost message undoes all the executions around it, so every proposal in
  // the chain is pending again.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(proposal(ProposalID("deep" + std::to_string(i), 0))->status(), "pending") << i;
  }
}

}  // namespace
}  // namespace korvel::multisig::testing
