/*
 * Imports a genesis state into the fixture's store and checks what the keeper then answers, what
 * it exports, and how an authority and a zero limit in the parameters are treated.
 */
#include "x/multisig/keeper/keeper_fixture.h"

namespace korvel::multisig::testing {
namespace {

using ::testing::ElementsAre;

// Wallet ids first, then proposal ids, both in the order of the state, so one list shows the
// export order of both kinds.
std::vector<std::string> idsOf(const v1::GenesisState& g) {
  std::vector<std::string> out;
  for (const auto& w : g.wallets()) out.push_back(w.wallet_id());
  for (const auto& p : g.proposals()) out.push_back(p.proposal_id());
  return out;
}

TEST_F(KeeperTest, ImportWritesIndexesAndExportReadsInKeyOrder) {
  v1::GenesisState g;
  g.mutable_params()->set_max_members(7);
  *g.add_wallets() = walletOf("zeta", {bech(0x0a), bech(0x0b)}, 2);
  *g.add_wallets() = walletOf("alpha", {bech(0x0b), bech(0x0c)}, 2);
  // Added below as prop_2, then prop_1, and the wallets as zeta, then alpha, so that key order
  // differs from import order.
  v1::Proposal p2, p1;
  p2.set_proposal_id("prop_2");
  p1.set_proposal_id("prop_1");
  *g.add_proposals() = p2;
  *g.add_proposals() = p1;
  ASSERT_TRUE(keeper_.InitGenesis(ctx(), g));

  // An empty authority takes the keeper's.
  EXPECT_EQ(keeper_.GetParams(ctx()).authority(), bech(0xa0));
  EXPECT_EQ(keeper_.GetParams(ctx()).max_members(), 7u);
  EXPECT_TRUE(keeper_.WalletIndexesReady(ctx()));
  EXPECT_EQ(keeper_.CountWallets(ctx()), 2u);
  // CountWallets falls back to a scan and would say 2 even without the entry, so the entry itself
  // is checked too.
  EXPECT_TRUE(kv().has(singletonKey(kWalletCountKey)));
  for (const auto& w : g.wallets()) {
    EXPECT_EQ(keeper_.walletByAddress(ctx(), w.address())->wallet_id(), w.wallet_id());
  }
  // The one member that both wallets share, so its index must hold an entry for each.
  EXPECT_EQ(keeper_.CountWalletsByMember(ctx(), bech(0x0b)), 2u);

  // Bytes that do not decode, put in place of a wallet and a proposal. The export must leave both
  // out and carry on; prop_0 sorts ahead of the good proposals, so stopping there would lose them.
  kv().set(walletKey("broken"), Bytes{0xff});
  kv().set(proposalKey("prop_0"), Bytes{0xff});
  v1::GenesisState out = keeper_.ExportGenesis(ctx());
  EXPECT_THAT(idsOf(out), ElementsAre("alpha", "zeta", "prop_1", "prop_2"));
  EXPECT_EQ(out.params().authority(), bech(0xa0));
}

TEST_F(KeeperTest, ImportKeepsAGivenAuthorityAndAZeroMaxMembers) {
  v1::GenesisState g;
  g.mutable_params()->set_authority("gov");
  ASSERT_TRUE(keeper_.InitGenesis(ctx(), g));
  EXPECT_EQ(keeper_.GetParams(ctx()).authority(), "gov");
  // Once parameters are stored, a zero is returned as zero; the default of 20 applies only when
  // the whole record is absent or undecodable.
  EXPECT_EQ(keeper_.GetParams(ctx()).max_members(), 0u);
}

}  // namespace
}  // namespace korvel::multisig::testing
