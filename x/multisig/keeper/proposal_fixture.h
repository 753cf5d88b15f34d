/*
 * Drives the message handlers for the proposal tests. Each helper fills in one message, runs it on
 * a newly built server and returns the plain Result, which outcome() turns into text for
 * comparison. State passes from one call to the next through the store behind ctx(), and the
 * helpers themselves undo nothing when a handler fails.
 */
#pragma once
// Test fixture: the keeper fixture with a message server, a funded wallet "team" of three
// members (threshold 2), and helpers that answer a handler's result as "<code> <text>".

#include <algorithm>
#include <string>
#include <vector>

#include "chain/coins.h"
#include "x/multisig/keeper/keeper_fixture.h"
#include "x/multisig/keeper/msg_server.h"

namespace korvel::multisig::testing {

// An error that carries no code shows as 0, so the text always has a number in front.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "ok";
  const auto* code = r.error().code();
  return fmt::format("{} {}", code ? code->code : 0, r.error().text());
}

class ProposalTest : public KeeperTest {
 protected:
  ProposalTest() {
    members_ = {bech(0x0a), bech(0x0b), bech(0x0c)};
    // Sorted as text, so members_[0] need not be the account filled with 0x0a. Tests should go by
    // index.
    std::sort(members_.begin(), members_.end());
    team_ = walletOf("team", members_, 2);
    setWallet(team_);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(host_.bank().fundAccount(ctx(), WalletAddress("team"),
                                         chain::Coins::of("akvl", math::Int(1000))));
  }

  MsgServer server() const { return MsgServer(keeper_); }

  Result<v1::MsgProposeResponse> propose(const std::string& proposer,
                                         std::vector<google::protobuf::Any> msgs,
                                         const std::string& wallet = "team") {
    v1::MsgPropose m;
    m.set_proposer(proposer);
    m.set_wallet_id(wallet);
    for (auto& a : msgs) *m.add_messages() = std::move(a);
    // The handlers take a non-const Context&, so each helper passes a named local.
    chain::Context c = ctx();
    return server().Propose(c, m);
  }
  Result<v1::MsgApproveResponse> approve(const std::string& member, const std::string& id) {
    v1::MsgApprove m;
    m.set_member(member);
    m.set_proposal_id(id);
    chain::Context c = ctx();
    return server().Approve(c, m);
  }
  Result<v1::MsgExecuteResponse> execute(const std::string& executor, const std::string& id) {
    v1::MsgExecute m;
    m.set_executor(executor);
    m.set_proposal_id(id);
    chain::Context c = ctx();
    return server().Execute(c, m);
  }
  Result<v1::MsgCancelResponse> cancel(const std::string& member, const std::string& id) {
    v1::MsgCancel m;
    m.set_member(member);
    m.set_proposal_id(id);
    chain::Context c = ctx();
    return server().Cancel(c, m);
  }

  // A send of `amount` out of the wallet to account 0x77.
  google::protobuf::Any payout(uint64_t amount = 10) const {
    // The wallet itself is the sender, since the messages run in its name and not in the
    // executor's.
    return chain::packAny(sendOf(team_.address(), bech(0x77), amount));
  }
  math::Int balanceOf(uint8_t fill) {
    return host_.bank().GetBalance(ctx(), account(fill), "akvl").amount;
  }

  std::vector<std::string> members_;  // ascending
  v1::Wallet team_;
};

}  // namespace korvel::multisig::testing
