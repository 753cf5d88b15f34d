// End-to-end on the devnet with the moderation committee: the committee's wallet deletes a
// stored intent through a multisig proposal; the intent ends "deleted" for governance, its purge
// turns every receipt into a delete task, and each holder's daemon removes its shard and
// confirms the task.

#include <filesystem>

#include "chain/codec.h"
#include "korvel/moderation/v1/tx.pb.h"
#include "korvel/multisig/v1/query.pb.h"
#include "korvel/multisig/v1/tx.pb.h"
#include "testing/devnet_e2e/devnet_miners.h"
#include "testing/devnet_e2e/solvency_audit.h"
#include "x/multisig/types/wallet_rules.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::korvel::storage::v1;
namespace ms = ::korvel::multisig::v1;

// members_ is shared by the whole test: the committee is built from these keys, their accounts are
// funded, and the proposal is signed with them. Member 0 proposes, member 1 approves and executes.
class ModerationDeleteE2E : public DevnetMinersTest {
 protected:
  std::vector<Secp256k1PrivateKey> members_ = {devnetKeyOf("devnet committee member 0"),
                                               devnetKeyOf("devnet committee member 1")};
};

TEST_F(ModerationDeleteE2E, ACommitteeDeleteIsPurgedFromTheMinersDisks) {
  startNet(devnetShortEpochs(), 3, "moderation", [&](DevnetOptions& o) {
    for (const auto& m : members_) o.committeeMembers.push_back(devnetBech32Of(m));
  });
  // Each member sends its own transactions below, so both accounts get coins before the baseline
  // is taken.
  for (const auto& m : members_) {
    ASSERT_TRUE(net_->fund(addressBytes(m), miner::e2e::kvl(100)));
  }
  takeSolvencyBaseline(*net_);
  for (int i = 0; i < 3; ++i) startMiner(i, false);
  ASSERT_TRUE(eventually([&] { return allPlaceable(); }, 60s)) << logs();
  auto user = userDriver();
  ASSERT_TRUE(user);
  auto intentId = user->store(ctx_, "moderated.bin", testFile());
  ASSERT_TRUE(intentId) << intentId.error().text() << "\n" << logs();
  auto deal = user->readDeal(ctx_, *intentId);
  ASSERT_TRUE(deal) << deal.error().text();
  ASSERT_EQ(deal->storage_status(), "active");
  // The files must be seen on disk now, or their absence at the end would prove nothing about the
  // delete. A negative index means the assigned address belongs to none of the miners known to the
  // test.
  for (const auto& a : deal->assignments()) {
    const int holder = minerIndex(a.miner_address());
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(std::filesystem::exists(shardFileOf(holder, *intentId, a.shard_hash())));
  }

  // The committee's wallet (threshold 2) proposes, approves and executes the delete.
  ::korvel::moderation::v1::MsgDeleteIntent del;
  del.set_committee(net_->committeeAddress());
  del.set_intent_id(*intentId);
  del.set_reason_hash("e2e");
  auto first = driverFor(members_.at(0));
  auto second = driverFor(members_.at(1));
  ASSERT_TRUE(first && second);
  ms::QueryWalletRequest wq;
  wq.set_wallet_id("moderation-committee");
  auto wallet = net_->query<ms::QueryWalletResponse>("/korvel.multisig.v1.Query/Wallet", wq);
  ASSERT_TRUE(wallet) << wallet.error().text();
  // send returns no proposal id, so the id is computed from the wallet's nonce. The nonce has to
  // be read before the propose, and nothing else may propose for this wallet in between.
  const std::string proposalId =
      ::korvel::multisig::ProposalID("moderation-committee", wallet->wallet().nonce());
  auto propose = std::make_shared<ms::MsgPropose>();
  propose->set_proposer(devnetBech32Of(members_[0]));
  propose->set_wallet_id("moderation-committee");
  *propose->add_messages() = chain::packAny(del);
  ASSERT_TRUE(first->send(ctx_, propose)) << "propose";
  // Only one approval is sent. With a threshold of 2, the execute relies on the proposal itself
  // counting as member 0's approval.
  auto approve = std::make_shared<ms::MsgApprove>();
  approve->set_member(devnetBech32Of(members_[1]));
  approve->set_proposal_id(proposalId);
  auto approved = second->send(ctx_, approve);
  ASSERT_TRUE(approved) << approved.error().text();
  auto execute = std::make_shared<ms::MsgExecute>();
  execute->set_executor(devnetBech32Of(members_[1]));
  execute->set_proposal_id(proposalId);
  auto executed = second->send(ctx_, execute);
  ASSERT_TRUE(executed) << executed.error().text();

  // No polling is needed here: send has already checked the execute's result. Only the purge below
  // runs on the miners' own time.
  auto ended = user->readDeal(ctx_, *intentId);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->status(), "terminated");
  EXPECT_EQ(ended->storage_status(), "deleted");
  EXPECT_EQ(ended->access_reason(), "governance_delete");

  // Every holder's daemon deletes its shard and confirms its task.
  const size_t slots = static_cast<size_t>(deal->assignments_size());
  ASSERT_TRUE(eventually(
      [&] {
        // The count starts again at each poll and must equal the number of assignments. A file of
        // one segment has 4+2 shards, so six completed tasks are expected, however they are spread
        // over the three miners.
        size_t done = 0;
        for (int i = 0; i < 3; ++i) {
          for (const auto& t : deleteTasksOf(i)) {
            if (t.intent_id() == *intentId && t.status() == "completed") ++done;
          }
        }
        return done == slots;
      },
      120s))
      << logs();
  // The files are checked once, without waiting, so a daemon must have removed its shard before
  // its task reads "completed". The deal read before the delete still supplies the holders and
  // hashes.
  for (const auto& a : deal->assignments()) {
    const int holder = minerIndex(a.miner_address());
    EXPECT_FALSE(std::filesystem::exists(shardFileOf(holder, *intentId, a.shard_hash())));
  }
  expectNoSolvencyMismatch(*net_);
}

}  // namespace
}  // namespace korvel::testing
