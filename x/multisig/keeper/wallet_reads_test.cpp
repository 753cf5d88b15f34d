/*
 * Exercises the keeper's wallet lookups by address and by member against the fixture's store. Each
 * test writes wallets with setWallet and checks which ones come back and in what order. The member
 * index test also plants raw index entries through kv(), to reach states that setWallet alone
 * would not leave behind.
 */
#include "x/multisig/keeper/keeper_fixture.h"

namespace korvel::multisig::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> idsOf(const std::vector<v1::Wallet>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.wallet_id());
  return out;
}

// The account 0x0a is a member of the wallet, yet its own address is not a wallet address, so it
// misses just as the empty text does.
TEST_F(KeeperTest, NoWalletAtAnAccountOrEmptyText) {
  setWallet(walletOf("team", {bech(0x0a)}));
  for (const std::string& text : {bech(0x0a), std::string()}) {
    EXPECT_EQ(keeper_.WalletMembers(ctx(), text), WalletMembersAnswer{}) << text;
    EXPECT_FALSE(keeper_.HasWalletAddress(ctx(), text));
    EXPECT_FALSE(keeper_.WalletByAddress(ctx(), text));
  }
  EXPECT_TRUE(keeper_.HasWalletAddress(ctx(), WalletAddressBech32("team")));
}

TEST_F(KeeperTest, WalletMembersInStoredOrder) {
  // Genesis wallets keep their file's order.
  setWallet(walletOf("g", {bech(0x0c), bech(0x0a)}, 2));
  auto answer = keeper_.WalletMembers(ctx(), WalletAddressBech32("g"));
  EXPECT_EQ(answer, (WalletMembersAnswer{{bech(0x0c), bech(0x0a)}, 2, true}));
}

TEST_F(KeeperTest, WalletsByMemberReadsTheMemberIndexById) {
  const std::string m = bech(0x0a);
  // Stored b before a, so the expected a, b shows that the order comes from the index and not from
  // insertion.
  setWallet(walletOf("b", {m}));
  setWallet(walletOf("a", {m, bech(0x0b)}));
  setWallet(walletOf("c", {bech(0x0b)}));
  // An entry whose wallet is missing is skipped.
  kv().set(memberIndexKey(m, "zz"), toBytes("zz"));
  EXPECT_THAT(idsOf(keeper_.WalletsByMember(ctx(), m)), ElementsAre("a", "b"));
  EXPECT_THAT(idsOf(keeper_.WalletsByMember(ctx(), bech(0x0b))), ElementsAre("a", "c"));
  EXPECT_THAT(keeper_.WalletsByMember(ctx(), bech(0x0d)), IsEmpty());
  // The text is used as given, also when empty.
  kv().set(memberIndexKey("", "c"), toBytes("c"));
  EXPECT_THAT(idsOf(keeper_.WalletsByMember(ctx(), "")), ElementsAre("c"));
}

TEST_F(KeeperTest, WalletEntity) {
  const std::string m = bech(0x0a), n = bech(0x0b);
  v1::Wallet b = walletOf("b-team", {m, n});
  v1::Wallet a = walletOf("a-team", {m, n});
  v1::Wallet other = walletOf("c-team", {m, n});
  b.set_creator(m);
  a.set_creator(m);
  other.set_creator(n);
  setWallet(b);
  setWallet(a);
  setWallet(other);
  // The creator m made both b-team and a-team, and the smaller id wins. The creator n gets c-team
  // although it is a member of the other two as well.
  EXPECT_EQ(keeper_.WalletEntity(ctx(), m)->wallet_id(), "a-team");
  EXPECT_EQ(keeper_.WalletEntity(ctx(), n)->wallet_id(), "c-team");
  EXPECT_FALSE(keeper_.WalletEntity(ctx(), bech(0x0c)));
  EXPECT_FALSE(keeper_.WalletEntity(ctx(), ""));
  // A wallet address speaks for its own wallet.
  EXPECT_EQ(keeper_.WalletEntity(ctx(), WalletAddressBech32("b-team"))->wallet_id(), "b-team");
}

}  // namespace
}  // namespace korvel::multisig::testing
