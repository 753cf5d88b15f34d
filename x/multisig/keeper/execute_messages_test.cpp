/*
 * Checks Keeper::ExecuteMessages one message list at a time: the signer rule, the text and code of
 * each kind of failure, and the order in which the gates are asked. The fixture's run packs the
 * messages, executes them and folds the result into one string. RefusingGate plays both gate roles
 * and keeps a single log, so the order across the two gates can be read from it. Balances of
 * account 0x77 show which sends really ran; they add up within a test because its calls share one
 * block.
 */
#include "x/multisig/keeper/proposal_fixture.h"
#include "x/multisig/types/errors.h"

namespace korvel::multisig::testing {
namespace {

// Refuses the n-th message it is asked about (1-based), and records the types it saw.
class RefusingGate final : public ValidatorGate, public UpgradeGate {
 public:
  // With both roles set, message k causes questions 2k-1 (validator) and 2k (upgrade). A refuseAt
  // of 0 refuses nothing.
  explicit RefusingGate(int refuseAt) : refuseAt_(refuseAt) {}
  Result<void> CheckMsg(const chain::Context&, const google::protobuf::Message& m) const override {
    return check("validator", m);
  }
  Result<void> CheckUpgradeMsg(const chain::Context&,
                               const google::protobuf::Message& m) const override {
    return check("upgrade", m);
  }
  // Mutable because the gate interfaces declare their checks const while this log has to grow.
  mutable std::vector<std::string> seen;

 private:
  // Records before comparing, so the size is already 1 at the first question; that makes refuseAt_
  // 1-based and keeps 0 from matching.
  Result<void> check(const std::string& gate, const google::protobuf::Message& m) const {
    seen.push_back(gate + " " + m.GetDescriptor()->name());
    if (static_cast<int>(seen.size()) == refuseAt_) return failf("{} gate says no", gate);
    return {};
  }
  int refuseAt_;
};

class ExecuteMessagesTest : public ProposalTest {
 protected:
  // Takes the keeper and the wallet as arguments so that a test can pass a gated copy or a wallet
  // with a damaged address.
  std::string run(const Keeper& k, std::vector<google::protobuf::Any> msgs,
                  const v1::Wallet& wallet) {
    PackedMessages packed;
    for (auto& a : msgs) *packed.Add() = std::move(a);
    // A named context, since ExecuteMessages takes it by non-const reference and cannot bind the
    // temporary from ctx().
    chain::Context c = ctx();
    auto r = k.ExecuteMessages(c, wallet, packed);
    if (r) return "ok";
    const auto* code = r.error().code();
    return fmt::format("{} {}", code ? code->code : 0, r.error().text());
  }
  std::string run(std::vector<google::protobuf::Any> msgs) { return run(keeper_, msgs, team_); }
};

TEST_F(ExecuteMessagesTest, SignerRule) {
  const std::string other = bech(0x55);
  // Exactly one signer, equal to the wallet address.
  EXPECT_EQ(run({chain::packAny(sendOf(other, bech(0x77), 1))}),
            "1309 inner message cosmos.bank.v1beta1.MsgSend must be signed by the wallet address " +
                team_.address() + ": not authorized by the wallet");
  // Two signers, both the wallet: still refused.
  host_.registry().registerMsg(v1::Proposal::default_instance(), {"proposer", "proposer"});
  // Proposal was registered above with the field proposer listed twice as signer, so this one
  // value yields two signers that are both the wallet.
  v1::Proposal twice;
  twice.set_proposer(team_.address());
  EXPECT_EQ(run({chain::packAny(twice)}),
            "1309 inner message korvel.multisig.v1.Proposal must be signed by the wallet address " +
                team_.address() + ": not authorized by the wallet");
  // The refused send did not reach the bank handler.
  EXPECT_EQ(balanceOf(0x77), math::Int(0));
}

// The failures follow the steps of the loop: unpacking, signers, handler lookup, handler. The
// leading number is the code of the wrapped cause, or 0 where the keeper makes a plain error
// itself. The overdraft's expected text is fetched from the bank by the same transfer of 5000, so
// the bank's wording is not pinned here.
TEST_F(ExecuteMessagesTest, PlainFailuresWithTheirTexts) {
  google::protobuf::Any unknown;
  unknown.set_type_url("/no.such.Msg");
  EXPECT_EQ(run({unknown}),
            "29 unpack inner message: no concrete type registered for type URL /no.such.Msg "
            "against interface cosmos.base.v1beta1.Msg: invalid type");

  // Makes Wallet unpack as a message while no signer field is known for it, so the failure moves
  // on to the signers step.
  host_.registry().registerImplementation(chain::kMsgInterface, v1::Wallet::default_instance());
  EXPECT_EQ(run({chain::packAny(v1::Wallet())}),
            "29 signers of korvel.multisig.v1.Wallet: no signer fields registered for "
            "korvel.multisig.v1.Wallet: invalid type");

  // Registered with a signer, but the fixture mounts no multisig handlers.
  v1::MsgCreateWallet create;
  // Signed by the wallet, so the signer rule passes and the missing handler is what stops it.
  create.set_creator(team_.address());
  EXPECT_EQ(run({chain::packAny(create)}), "0 no handler for korvel.multisig.v1.MsgCreateWallet");

  // The handler's own error, wrapped.
  EXPECT_EQ(run({chain::packAny(sendOf(team_.address(), bech(0x77), 5000))}),
            "5 execute cosmos.bank.v1beta1.MsgSend: " +
                host_.bank()
                    .SendCoins(ctx(), WalletAddress("team"), account(0x77),
                               chain::Coins::of("akvl", math::Int(5000)))
                    .error()
                    .text());

  // The wallet address is decoded before the loop, so the payout is not examined at all.
  v1::Wallet broken = team_;
  broken.set_address("bad");
  EXPECT_EQ(run(keeper_, {payout()}, broken),
            "7 wallet address \"bad\": " + chain::accAddressFromBech32("bad").error().text());
}

TEST_F(ExecuteMessagesTest, GatesAreAskedInOrderAndEitherCanRefuse) {
  RefusingGate never(0);
  // A copy, so keeper_ itself stays without gates. The copy holds pointers to the gate, which
  // therefore has to outlive it.
  Keeper gated = keeper_;
  gated.SetValidatorGate(never);
  gated.SetUpgradeGate(never);
  EXPECT_EQ(run(gated, {payout(1), payout(2)}, team_), "ok");
  EXPECT_EQ(never.seen, (std::vector<std::string>{"validator MsgSend", "upgrade MsgSend",
                                                  "validator MsgSend", "upgrade MsgSend"}));
  // Payouts of 1 and 2 both arrived.
  EXPECT_EQ(balanceOf(0x77), math::Int(3));

  // The upgrade gate refusing the second message: the first has run on ctx by then.
  RefusingGate second(4);
  // Question 4 is the upgrade check of the second message: the first message used up 1 and 2, and
  // the second message's validator check was 3.
  Keeper upgradeOnly = keeper_;
  upgradeOnly.SetValidatorGate(second);
  upgradeOnly.SetUpgradeGate(second);
  EXPECT_EQ(run(upgradeOnly, {payout(1), payout(2), payout(3)}, team_),
            "0 wallet " + team_.address() +
                " cannot execute cosmos.bank.v1beta1.MsgSend: upgrade gate says no");
  // The 3 from before plus the first payout of 1; the payouts of 2 and 3 did not run.
  EXPECT_EQ(balanceOf(0x77), math::Int(4));

  RefusingGate first(1);
  Keeper validatorOnly = keeper_;
  validatorOnly.SetValidatorGate(first);
  EXPECT_EQ(run(validatorOnly, {payout(1)}, team_),
            "0 wallet " + team_.address() +
                " cannot execute cosmos.bank.v1beta1.MsgSend: validator gate says no");
  // A single entry: the refusal ended the run, and the upgrade gate of this copy was left unset.
  EXPECT_EQ(first.seen, std::vector<std::string>{"validator MsgSend"});
}

}  // namespace
}  // namespace korvel::multisig::testing
