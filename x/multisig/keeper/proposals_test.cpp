/*
 * Takes proposals through propose, approve, execute and cancel, and checks the answers, the stored
 * records, the balances and the nonce. The fixture's team starts at nonce 0, so its first proposal
 * normally lands on kFirstId; executing or cancelling raises the nonce and so opens the next id.
 * Refusals are compared as whole "<code> <text>" strings, which pins the order of the checks as
 * well as the wording. States that the handlers would not produce from this setup, such as a stale
 * nonce or an absent proposer, are written straight through keeper_.SetProposal.
 */
#include "x/multisig/keeper/proposal_fixture.h"
#include "x/multisig/types/errors.h"

namespace korvel::multisig::testing {
namespace {

using ::testing::ElementsAre;

// Written out rather than computed, so a change in how ids are derived fails these tests.
const std::string kFirstId = "prop_cb1e6e229c6a";  // "team" at nonce 0

TEST_F(ProposalTest, ProposeChecksAndRecord) {
  const std::string& m0 = members_[0];
  EXPECT_EQ(outcome(propose(m0, {payout()}, "nope")), "1301 wallet not found");
  // Membership is checked before the message list.
  EXPECT_EQ(outcome(propose(bech(0x55), {})), "1302 not a wallet member");
  // Wrapping puts the added text in front of the base error's text and keeps the base code, here
  // 1300.
  EXPECT_EQ(outcome(propose(m0, {})), "1300 at least one message is required: invalid request");

  auto r = propose(m0, {payout(5), payout(6)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->proposal_id(), kFirstId);
  auto p = keeper_.GetProposal(ctx(), kFirstId);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wallet_id(), "team");
  EXPECT_EQ(p->wallet_nonce(), 0u);
  ASSERT_EQ(p->messages_size(), 2);
  // The second message is compared as bytes, which shows that both order and content are kept.
  EXPECT_EQ(p->messages(1).SerializeAsString(), payout(6).SerializeAsString());
  // Proposing counts as the first approval, so with a threshold of 2 one more member is enough.
  EXPECT_THAT(p->approvals(), ElementsAre(m0));
  EXPECT_EQ(p->status(), "pending");
  EXPECT_EQ(p->created_at_unix(), kBlockTime);
  EXPECT_EQ(p->executed_at_unix(), 0);
  EXPECT_EQ(p->proposer(), m0);
  EXPECT_TRUE(ctx().events().events().empty());

  // The nonce is still 0, so a proposal by another member computes the same id and meets team's
  // own record there.
  EXPECT_EQ(outcome(propose(members_[1], {payout()})),
            "1300 proposal already exists: invalid request");
}

// A stranger who grinds a wallet id whose proposal id equals team's next one cannot take team's
// slot: team's proposal moves on to the next candidate, "team|0|1", then "team|0|2".
TEST_F(ProposalTest, AnotherWalletsProposalUnderTheComputedIdMovesTheIdOn) {
  const std::string moved = "prop_b1df72ba313d";  // "team|0|1"
  // Occupying the ids of attempts 0 and 1 makes the search in Propose step twice before attempt 2
  // finds a free one.
  for (const std::string& taken : {kFirstId, moved}) {
    v1::Proposal squatter;
    squatter.set_proposal_id(taken);
    squatter.set_wallet_id("grinder");
    squatter.set_status("pending");
    squatter.add_approvals(bech(0x66));
    ASSERT_TRUE(keeper_.SetProposal(ctx(), squatter));
  }
  auto r = propose(members_[0], {payout(7)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->proposal_id(), "prop_bb9dd7e3ccc0");  // "team|0|2"
  EXPECT_EQ(keeper_.GetProposal(ctx(), kFirstId)->wallet_id(), "grinder");
  EXPECT_EQ(keeper_.GetProposal(ctx(), moved)->wallet_id(), "grinder");
  // Team's own pending proposal, wherever it lies, still refuses a second one.
  EXPECT_EQ(outcome(propose(members_[1], {payout()})),
            "1300 proposal already exists: invalid request");
  // Approve and Execute load the proposal by the id they are given and do not recompute it from
  // the nonce, so a moved id works like a usual one.
  ASSERT_TRUE(approve(members_[1], r->proposal_id()));
  ASSERT_TRUE(execute(bech(0x55), r->proposal_id()));
  EXPECT_EQ(balanceOf(0x77), math::Int(7));
  // The next nonce's id is free again: the usual form.
  auto next = propose(members_[0], {payout()});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->proposal_id(), "prop_93d295c29175");  // "team|1"
}

// Genesis can hold a finished proposal of the wallet under the id its nonce computes: the id is
// taken whatever the status, and the record is left as it was.
TEST_F(ProposalTest, ProposeNeverOverwritesAFinishedProposal) {
  // The second pass replaces the first pass's record through SetProposal, which does not refuse a
  // taken id as Propose does.
  for (const std::string status : {"executed", "cancelled"}) {
    v1::Proposal done;
    done.set_proposal_id(kFirstId);
    done.set_wallet_id("team");
    done.set_status(status);
    done.set_proposer(members_[2]);
    done.add_approvals(members_[2]);
    done.set_executed_at_unix(42);
    ASSERT_TRUE(keeper_.SetProposal(ctx(), done));
    EXPECT_EQ(outcome(propose(members_[0], {payout()})),
              "1300 proposal already exists: invalid request")
        << status;
    auto kept = keeper_.GetProposal(ctx(), kFirstId);
    ASSERT_TRUE(kept);
    // Comparing the whole record catches a write to any field, such as the approvals or the
    // executed time of 42.
    EXPECT_EQ(kept->SerializeAsString(), done.SerializeAsString()) << status;
  }
}

// Propose only asks whether the list is empty and then copies it. An unknown type with a malformed
// value is therefore stored, and decoding is left to execution.
TEST_F(ProposalTest, MessagesAreNotExaminedWhenProposed) {
  google::protobuf::Any junk;
  junk.set_type_url("/no.such.Type");
  junk.set_value("\xff");
  EXPECT_EQ(outcome(propose(members_[0], {junk})), "ok");
}

TEST_F(ProposalTest, ApproveChecksAndCounts) {
  EXPECT_EQ(outcome(approve(members_[1], kFirstId)), "1300 proposal not found: invalid request");
  ASSERT_TRUE(propose(members_[0], {payout()}));
  EXPECT_EQ(outcome(approve(bech(0x55), kFirstId)), "1302 not a wallet member");
  auto r = approve(members_[1], kFirstId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->proposal_id(), kFirstId);
  // The proposer's approval plus this one.
  EXPECT_EQ(r->approvals(), 2u);
  EXPECT_EQ(r->threshold(), 2u);
  // Twice changes nothing.
  r = approve(members_[1], kFirstId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->approvals(), 2u);
  EXPECT_THAT(keeper_.GetProposal(ctx(), kFirstId)->approvals(),
              ElementsAre(members_[0], members_[1]));

  // A proposal whose wallet is gone.
  v1::Proposal orphan;
  orphan.set_proposal_id("prop_orphan");
  orphan.set_wallet_id("gone");
  orphan.set_status("pending");
  ASSERT_TRUE(keeper_.SetProposal(ctx(), orphan));
  EXPECT_EQ(outcome(approve(members_[1], "prop_orphan")), "1301 wallet not found");
  // The wallet is still missing, yet the answer changes from 1301 to 1303, because loadPending
  // checks the status before it looks for the wallet.
  orphan.set_status("cancelled");
  ASSERT_TRUE(keeper_.SetProposal(ctx(), orphan));
  EXPECT_EQ(outcome(approve(members_[1], "prop_orphan")), "1303 proposal not pending");
}

TEST_F(ProposalTest, ExecuteByANonMemberRunsTheMessagesAsTheWallet) {
  ASSERT_TRUE(propose(members_[0], {payout(10), payout(15)}));
  // The executor's membership is not checked. This refusal is about the count alone: one approval,
  // from the proposer, against a threshold of 2.
  EXPECT_EQ(outcome(execute(bech(0x99), kFirstId)), "1304 not enough approvals");
  ASSERT_TRUE(approve(members_[2], kFirstId));
  // Counting from here leaves out earlier events, so the 3 added below are two transfers and the
  // execute event.
  const size_t before = ctx().events().events().size();
  auto r = execute(bech(0x99), kFirstId);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->proposal_id(), kFirstId);
  EXPECT_EQ(r->status(), "executed");
  EXPECT_EQ(balanceOf(0x77), math::Int(25));
  auto p = keeper_.GetProposal(ctx(), kFirstId);
  EXPECT_EQ(p->status(), "executed");
  EXPECT_EQ(p->executed_at_unix(), kBlockTime);
  // One execution raises the nonce by one, however many messages it ran.
  EXPECT_EQ(keeper_.GetWallet(ctx(), "team")->nonce(), 1u);
  // The inner messages' events stay, then the execute event.
  const auto& events = ctx().events().events();
  ASSERT_EQ(events.size(), before + 3);
  EXPECT_EQ(events[before].type, "transfer");
  EXPECT_EQ(events.back().type, "korvel.multisig.execute");
  EXPECT_EQ(events.back().attributes,
            (std::vector<chain::Attribute>{{"proposal_id", kFirstId}, {"wallet_id", "team"}}));

  // The nonce has moved on as well, but the status is checked first, so the answer is 1303 and not
  // 1305.
  EXPECT_EQ(outcome(execute(bech(0x99), kFirstId)), "1303 proposal not pending");
  // The next nonce frees the next id.
  auto next = propose(members_[1], {payout()});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->proposal_id(), ProposalID("team", 1));
}

// The proposer's own approval already meets a threshold of 1, so no Approve call is needed.
TEST_F(ProposalTest, ThresholdOneExecutesRightAfterProposing) {
  v1::Wallet solo = walletOf("solo", {members_[0]}, 1);
  setWallet(solo);
  auto id = propose(members_[0], {chain::packAny(sendOf(solo.address(), bech(0x77), 1))}, "solo");
  ASSERT_TRUE(id);
  // Funding after the proposal is early enough, since Propose does not look at balances. The
  // wallet gets exactly the 1 akvl that the message sends.
  ASSERT_TRUE(host_.bank().fundAccount(ctx(), WalletAddress("solo"),
                                       chain::Coins::of("akvl", math::Int(1))));
  EXPECT_EQ(outcome(execute(members_[0], id->proposal_id())), "ok");
}

TEST_F(ProposalTest, StaleNonceCanBeApprovedAndCancelledButNotExecuted) {
  v1::Wallet w = team_;
  // The wallet stands at 4 while the proposal below was made for 3.
  w.set_nonce(4);
  setWallet(w);
  v1::Proposal p;
  p.set_proposal_id("prop_stale");
  p.set_wallet_id("team");
  p.set_wallet_nonce(3);
  *p.add_messages() = payout();
  // With all three approvals in place the count check passes, which leaves the nonce check as the
  // one that refuses.
  for (const auto& m : members_) p.add_approvals(m);
  p.set_status("pending");
  ASSERT_TRUE(keeper_.SetProposal(ctx(), p));
  EXPECT_EQ(outcome(execute(bech(0x99), "prop_stale")), "1305 wallet nonce moved on");
  // Approve does not compare nonces. This member is already on the list, so the call succeeds
  // without adding anyone.
  EXPECT_EQ(outcome(approve(members_[1], "prop_stale")), "ok");
  // With no proposer the first approval stands for it.
  EXPECT_EQ(
      outcome(cancel(members_[1], "prop_stale")),
      "1309 signer " + members_[1] + " did not propose prop_stale: not authorized by the wallet");
  EXPECT_EQ(outcome(cancel(members_[0], "prop_stale")), "ok");
  // Cancelling raises the wallet's current nonce, 4 to 5, and takes no account of the proposal's
  // 3.
  EXPECT_EQ(keeper_.GetWallet(ctx(), "team")->nonce(), 5u);
  EXPECT_EQ(balanceOf(0x77), math::Int(0));
}

// Membership is checked before authorship: an outsider gets 1302, while a member who did not
// propose gets 1309.
TEST_F(ProposalTest, CancelByTheProposerOnly) {
  ASSERT_TRUE(propose(members_[1], {payout()}));
  EXPECT_EQ(outcome(cancel(bech(0x55), kFirstId)), "1302 not a wallet member");
  EXPECT_EQ(outcome(cancel(members_[0], kFirstId)), "1309 signer " + members_[0] +
                                                        " did not propose " + kFirstId +
                                                        ": not authorized by the wallet");
  auto r = cancel(members_[1], kFirstId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), "cancelled");
  EXPECT_EQ(keeper_.GetProposal(ctx(), kFirstId)->status(), "cancelled");
  EXPECT_EQ(keeper_.GetWallet(ctx(), "team")->nonce(), 1u);
  EXPECT_EQ(outcome(cancel(members_[1], kFirstId)), "1303 proposal not pending");
  EXPECT_EQ(outcome(execute(members_[1], kFirstId)), "1303 proposal not pending");
  // The cancelled record stays under the first id. This proposal succeeds because the nonce is now
  // 1 and gives another id.
  EXPECT_TRUE(propose(members_[1], {payout()}));
}

// The proposer field decides; the first approval stands in only when it is empty.
TEST_F(ProposalTest, ARecordedProposerCancelsEvenWhenAnotherApprovedFirst) {
  v1::Proposal p;
  p.set_proposal_id("prop_genesis");
  p.set_wallet_id("team");
  p.set_status("pending");
  p.set_proposer(members_[1]);
  // The approval order is the reverse of what Propose would leave, so a handler that went by the
  // first approval would let the wrong member cancel.
  p.add_approvals(members_[0]);
  p.add_approvals(members_[1]);
  ASSERT_TRUE(keeper_.SetProposal(ctx(), p));
  EXPECT_EQ(
      outcome(cancel(members_[0], "prop_genesis")),
      "1309 signer " + members_[0] + " did not propose prop_genesis: not authorized by the wallet");
  EXPECT_EQ(outcome(cancel(members_[1], "prop_genesis")), "ok");
}

// With both empty, the name Cancel compares against stays empty and matches no member. An approval
// would change that, as its member would then stand in for the proposer.
TEST_F(ProposalTest, ProposalWithNeitherProposerNorApprovalCannotBeCancelled) {
  v1::Proposal p;
  p.set_proposal_id("prop_nobody");
  p.set_wallet_id("team");
  p.set_status("pending");
  ASSERT_TRUE(keeper_.SetProposal(ctx(), p));
  for (const auto& m : members_) {
    EXPECT_EQ(outcome(cancel(m, "prop_nobody")),
              "1309 signer " + m + " did not propose prop_nobody: not authorized by the wallet");
  }
}

TEST_F(ProposalTest, WithoutARouterEveryExecutionFails) {
  // Uses the fixture's store key, so it reads the wallet and the proposal that keeper_ wrote; what
  // it lacks is a router.
  Keeper unrouted(host_.codec(), storeKey_, "");
  ASSERT_TRUE(propose(members_[0], {payout()}));
  ASSERT_TRUE(approve(members_[1], kFirstId));
  v1::MsgExecute m;
  m.set_executor(members_[0]);
  m.set_proposal_id(kFirstId);
  chain::Context c = ctx();
  // Execute puts "execute: " before the inner error's text and wraps it in ErrInvalidRequest, so a
  // failing message shows as 1300 whatever code it had itself.
  EXPECT_EQ(outcome(MsgServer(unrouted).Execute(c, m)),
            "1300 execute: multisig router is not configured: invalid request");
}

}  // namespace
}  // namespace korvel::multisig::testing
