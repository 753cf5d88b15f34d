/*
 * Exercises the keeper against a raw key-value store: params, the wallet count, the member and
 * address indexes, iteration, proposals and the one-time index build. Wallets go in through
 * setWallet where the count and indexes should follow the record, and through kv().set where a
 * test needs a state of its own, such as undecodable bytes, a stray index entry or records without
 * the ready marker. Results are read back both through the keeper and as raw keys and values, so
 * the tests hold the stored form as well as the answers.
 */
#include "x/multisig/keeper/keeper.h"

#include "util/endian.h"
#include "x/multisig/keeper/keeper_fixture.h"

namespace korvel::multisig::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string A = bech(0x0a), B = bech(0x0b), C = bech(0x0c);

std::string hexKey(const Bytes& key) { return hexEncode(key); }

// Copies be64's result into a Bytes, the form in which raw stored values are compared below.
Bytes count8(uint64_t n) {
  auto b = be64(n);
  return Bytes(b.begin(), b.end());
}

TEST_F(KeeperTest, ParamsDefaultWhenAbsentOrUndecodableAndStoredAsGiven) {
  EXPECT_EQ(keeper_.GetParams(ctx()).authority(), "");
  EXPECT_EQ(keeper_.GetParams(ctx()).max_members(), 20u);
  // Two 0xff bytes are a protobuf field tag that never ends, so the entry cannot decode and the
  // read must fall back to the default of 20.
  kv().set(singletonKey(kParamsKey), Bytes{0xff, 0xff});
  EXPECT_EQ(keeper_.GetParams(ctx()).max_members(), 20u);
  v1::Params p;
  p.set_authority("gov");
  p.set_max_members(0);
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  EXPECT_EQ(keeper_.GetParams(ctx()).max_members(), 0u);  // a stored 0 stays 0
  EXPECT_EQ(keeper_.GetParams(ctx()).authority(), "gov");
}

TEST_F(KeeperTest, NewWalletRaisesTheCountOnlyWhenTheCountExists) {
  // No count entry: it stays absent, and CountWallets scans.
  setWallet(walletOf("a", {A}));
  EXPECT_FALSE(kv().has(singletonKey(kWalletCountKey)));
  EXPECT_EQ(keeper_.CountWallets(ctx()), 1u);

  // The seeded 5 disagrees with the single wallet stored so far. The 6 below can therefore only
  // come from adding one to the entry, since a scan would find 2.
  kv().set(singletonKey(kWalletCountKey), be64(5));
  setWallet(walletOf("b", {A}));
  EXPECT_EQ(*kv().get(singletonKey(kWalletCountKey)), count8(6));
  setWallet(walletOf("b", {A, B}));  // an existing id: no raise
  EXPECT_EQ(keeper_.CountWallets(ctx()), 6u);
}

TEST_F(KeeperTest, CountEntryForms) {
  // Two wallets are stored so that an answer of 2 marks a scan; the rows that read the entry
  // expect other numbers.
  setWallet(walletOf("a", {A}));
  setWallet(walletOf("b", {A}));
  struct Case {
    Bytes raw;
    uint64_t count;
  } cases[] = {
      {{}, 0},              // empty counts as 0
      {{0x07}, 7},          // short values read big-endian
      {{0x01, 0x00}, 256},  //
      {count8(9), 9},
      {Bytes(9, 0x01), 2},  // longer than 8 bytes: counted by scan
  };
  for (const auto& c : cases) {
    kv().set(singletonKey(kWalletCountKey), c.raw);
    EXPECT_EQ(keeper_.CountWallets(ctx()), c.count) << hexEncode(c.raw);
  }
}

// Going from {A, B} to {B, C} must delete A's entry, keep B's and add C's. The match covers the
// whole index, so a leftover entry fails it.
TEST_F(KeeperTest, RewritingMembersKeepsTheMemberIndexExact) {
  setWallet(walletOf("team", {A, B}));
  setWallet(walletOf("team", {B, C}));
  EXPECT_THAT(keysUnder(kMemberIndexPrefix),
              ::testing::UnorderedElementsAre(hexKey(memberIndexKey(B, "team")),
                                              hexKey(memberIndexKey(C, "team"))));
  EXPECT_EQ(*kv().get(memberIndexKey(C, "team")), toBytes("team"));
  EXPECT_EQ(keeper_.CountWalletsByMember(ctx(), A), 0u);
  EXPECT_EQ(keeper_.CountWalletsByMember(ctx(), B), 1u);
}

TEST_F(KeeperTest, ChangedAddressDropsTheOldAddressEntry) {
  v1::Wallet w = walletOf("team", {A});
  // Copied out before set_address below replaces the string inside the wallet.
  const std::string oldAddress = w.address();
  setWallet(w);
  ASSERT_TRUE(keeper_.walletByAddress(ctx(), oldAddress));
  w.set_address("korvel1elsewhere");
  setWallet(w);
  EXPECT_FALSE(kv().has(addressIndexKey(oldAddress)));
  EXPECT_FALSE(keeper_.walletByAddress(ctx(), oldAddress));
  auto found = keeper_.walletByAddress(ctx(), "korvel1elsewhere");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->wallet_id(), "team");
}

TEST_F(KeeperTest, AddressEntryMustMatchTheStoredAddress) {
  setWallet(walletOf("team", {A}));
  // An entry left behind that names a wallet now at another address.
  kv().set(addressIndexKey("korvel1stale"), toBytes("team"));
  // The entry leads to team, but team's own record holds another address, so the lookup must find
  // nothing.
  EXPECT_FALSE(keeper_.walletByAddress(ctx(), "korvel1stale"));
  // An entry naming a wallet that does not exist, or does not decode.
  kv().set(addressIndexKey("korvel1ghost"), toBytes("ghost"));
  EXPECT_FALSE(keeper_.walletByAddress(ctx(), "korvel1ghost"));
  // The record now exists but holds only a cut-off field tag. It must read as no wallet, both
  // directly and through the address entry.
  kv().set(walletKey("ghost"), Bytes{0xff});
  EXPECT_FALSE(keeper_.GetWallet(ctx(), "ghost"));
  EXPECT_FALSE(keeper_.walletByAddress(ctx(), "korvel1ghost"));
}

TEST_F(KeeperTest, EmptyAddressAndMemberAreNotFoundWithoutReading) {
  // Entries under the bare prefixes would be found if the reads went to the store.
  kv().set(addressIndexKey(""), toBytes("team"));
  v1::Wallet w = walletOf("team", {A});
  w.set_address("");
  // Written raw so that the record and the address entry agree on the empty address. A lookup that
  // went to the store would return team, and the member count would be 1.
  kv().set(walletKey("team"), chain::marshal(w));
  kv().set(memberIndexKey("", "team"), toBytes("team"));
  EXPECT_FALSE(keeper_.walletByAddress(ctx(), ""));
  EXPECT_EQ(keeper_.CountWalletsByMember(ctx(), ""), 0u);
}

TEST_F(KeeperTest, IterateWalletsSkipsUndecodableAndStops) {
  setWallet(walletOf("b", {A}));
  setWallet(walletOf("a", {A}));
  // This key sorts between "a" and "b", so the walk has to pass over it to reach b.
  kv().set(walletKey("aa"), Bytes{0xff});
  setWallet(walletOf("c", {A}));
  std::vector<std::string> seen;
  keeper_.IterateWallets(ctx(), [&](const v1::Wallet& w) {
    seen.push_back(w.wallet_id());
    // Returning true ends the walk, which is why c is stored but not seen. The order comes from
    // the keys, as b was written before a.
    return w.wallet_id() == "b";
  });
  EXPECT_THAT(seen, ElementsAre("a", "b"));
}

TEST_F(KeeperTest, ProposalsRoundTripAndTouchNoIndex) {
  v1::Proposal p;
  p.set_proposal_id("prop_x");
  p.set_wallet_id("team");
  p.set_status("pending");
  ASSERT_TRUE(keeper_.SetProposal(ctx(), p));
  auto got = keeper_.GetProposal(ctx(), "prop_x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->wallet_id(), "team");
  EXPECT_FALSE(keeper_.GetProposal(ctx(), "prop_y"));
  EXPECT_THAT(keysUnder(kMemberIndexPrefix), IsEmpty());
  EXPECT_THAT(keysUnder(kAddressIndexPrefix), IsEmpty());
}

TEST_F(KeeperTest, EnsureIndexesBuildsOnceFromTheRecords) {
  // Raw records with no address entries, no count and no marker.
  kv().set(walletKey("a"), chain::marshal(walletOf("a", {A})));
  kv().set(walletKey("b"), chain::marshal(walletOf("b", {B})));
  kv().set(walletKey("bad"), Bytes{0xff});
  kv().set(addressIndexKey("korvel1orphan"), toBytes("gone"));
  EXPECT_FALSE(keeper_.WalletIndexesReady(ctx()));
  ASSERT_TRUE(keeper_.EnsureWalletIndexes(ctx()));
  EXPECT_TRUE(keeper_.WalletIndexesReady(ctx()));
  EXPECT_EQ(*kv().get(singletonKey(kIndexReadyKey)), Bytes{0x01});
  // Three records are stored, but "bad" does not decode and is not counted.
  EXPECT_EQ(*kv().get(singletonKey(kWalletCountKey)), count8(2));
  EXPECT_EQ(keeper_.walletByAddress(ctx(), WalletAddressBech32("b"))->wallet_id(), "b");
  // The orphan stays; the member index is not rebuilt.
  EXPECT_TRUE(kv().has(addressIndexKey("korvel1orphan")));
  EXPECT_THAT(keysUnder(kMemberIndexPrefix), IsEmpty());

  // With the marker set nothing changes.
  kv().set(walletKey("c"), chain::marshal(walletOf("c", {C})));
  ASSERT_TRUE(keeper_.EnsureWalletIndexes(ctx()));
  // Wallet c was written past the keeper, so it appears in neither the count nor the address index
  // as long as the marker stops a new build.
  EXPECT_EQ(keeper_.CountWallets(ctx()), 2u);
  EXPECT_FALSE(keeper_.walletByAddress(ctx(), WalletAddressBech32("c")));
}

TEST_F(KeeperTest, RebuildRecountsFromScratch) {
  setWallet(walletOf("a", {A}));
  // A wrong count on purpose: the rebuild must replace it with 1, neither keeping 40 nor adding to
  // it.
  kv().set(singletonKey(kWalletCountKey), be64(40));
  auto n = keeper_.RebuildWalletIndexes(ctx());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(keeper_.CountWallets(ctx()), 1u);
}

}  // namespace
}  // namespace korvel::multisig::testing
