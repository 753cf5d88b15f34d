/*
 * Tests the module through the chain test host: genesis defaults, validation and import, query
 * errors, the index rebuild at block start, rollback when a gate refuses a message, and the type
 * registrations. Tests that need a special keeper or genesis prepare it first and then call
 * start(). After that they act through delivered transactions or direct store writes and check the
 * outcome through queries, exported JSON and the keeper's own reads.
 */
#include "x/multisig/module.h"

#include <nlohmann/json.hpp>

#include "chain/store.h"
#include "x/multisig/keeper/keys.h"
#include "x/multisig/module_fixture.h"
#include "x/multisig/types/genesis.h"

namespace korvel::multisig::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Compared as exact text, so field order matters, and so does the writing out of empty values and
// lists.
constexpr std::string_view kDefaultGenesis =
    R"({"params":{"authority":"","max_members":20},"wallets":[],"proposals":[]})";

class ModuleTest : public MultisigHostTest {};

// A keeper whose own authority is empty, so that genesis keeps an empty one.
class NoAuthorityModuleTest : public MultisigHostTest {
 protected:
  NoAuthorityModuleTest() : MultisigHostTest("") {}
};

std::string exportedMultisig(const ::korvel::testing::ChainHost& host) {
  auto all = host.exportGenesis();
  EXPECT_TRUE(all) << all.error().text();
  // The ordered variant keeps the keys as exported. Plain nlohmann::json sorts them, which would
  // put "proposals" before "wallets" and break the comparison with kDefaultGenesis.
  return nlohmann::ordered_json::parse(*all)["multisig"].dump();
}

TEST_F(NoAuthorityModuleTest, DefaultGenesisExportsAndReimportsTheSame) {
  AppModule module(keeper_);
  EXPECT_EQ(module.name(), "multisig");
  EXPECT_EQ(module.consensusVersion(), 1u);
  EXPECT_EQ(module.defaultGenesis(host_.codec()), kDefaultGenesis);
  EXPECT_TRUE(module.validateGenesis(host_.codec(), kDefaultGenesis));
  start();
  EXPECT_EQ(exportedMultisig(host_), kDefaultGenesis);

  ::korvel::testing::ChainHost again;
  const auto& key = again.storeKey("multisig");
  // This keeper needs an empty authority too, or the import would store the keeper's own and the
  // second export would differ from the first.
  Keeper k(again.codec(), key, "");
  again.addModule(std::make_shared<AppModule>(k));
  ASSERT_TRUE(again.initChain(R"({"multisig":)" + exportedMultisig(host_) + "}"));
  EXPECT_EQ(exportedMultisig(again), kDefaultGenesis);
}

// The default genesis names no authority, so the import fills in the one the fixture gave the
// keeper, bech(0xa0), and leaves max_members at 20.
TEST_F(ModuleTest, ImportWithEmptyAuthorityStoresTheKeepers) {
  start();
  auto doc = nlohmann::json::parse(exportedMultisig(host_));
  EXPECT_EQ(doc["params"]["authority"], bech(0xa0));
  auto params = host_.query<v1::QueryParamsResponse>("/korvel.multisig.v1.Query/Params",
                                                     v1::QueryParamsRequest{});
  ASSERT_TRUE(params);
  EXPECT_EQ(params->params().authority(), bech(0xa0));
  EXPECT_EQ(params->params().max_members(), 20u);
}

TEST_F(ModuleTest, ValidateGenesisChecksDecodingAndParametersOnly) {
  AppModule module(keeper_);
  auto errorOf = [&](std::string_view json) {
    auto r = module.validateGenesis(host_.codec(), json);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_THAT(errorOf("{not json"),
              ::testing::StartsWith("failed to unmarshal multisig genesis state: "));
  // This text carries no "failed to unmarshal" prefix: the JSON decoded well and the parameter
  // check refused it.
  EXPECT_EQ(errorOf(R"({"params":{"max_members":0}})"), "max_members must be positive");

  // A one-member wallet passes here and imports, but not the full rules.
  v1::GenesisState g = DefaultGenesis();
  v1::Wallet* w = g.add_wallets();
  w->set_wallet_id("solo");
  w->set_address(WalletAddressBech32("solo"));
  w->add_members(bech(0x0a));
  w->set_threshold(1);
  const std::string json = *host_.codec().toJson(g);
  EXPECT_EQ(errorOf(json), "ok");
  EXPECT_EQ(Validate(g).error().text(), "wallet solo: requires between 2 and 16 members, got 1");
  start(json);
  // Finding the wallet by its address shows that the import also wrote the address index, not just
  // the wallet record.
  EXPECT_EQ(wallet(WalletAddressBech32("solo"))->wallet_id(), "solo");
}

TEST_F(ModuleTest, ImportedWalletsAreCountedAndFoundByAddress) {
  v1::GenesisState g = DefaultGenesis();
  // The ids are given out of order, so the a, b, c expected from the member query can only come
  // from the index.
  for (const std::string id : {"b", "a", "c"}) {
    v1::Wallet* w = g.add_wallets();
    w->set_wallet_id(id);
    w->set_address(WalletAddressBech32(id));
    w->add_members(bech(0x0b));
    w->add_members(bech(0x0a));  // file order is kept
    w->set_threshold(2);
  }
  start(*host_.codec().toJson(g));
  auto view = host_.queryView();
  EXPECT_EQ(keeper_.CountWallets(view.ctx), 3u);
  EXPECT_THAT(wallet("a")->members(), ElementsAre(bech(0x0b), bech(0x0a)));
  v1::QueryWalletsByMemberRequest q;
  q.set_member(bech(0x0a));
  auto byMember =
      host_.query<v1::QueryWalletsByMemberResponse>("/korvel.multisig.v1.Query/WalletsByMember", q);
  ASSERT_TRUE(byMember);
  std::vector<std::string> ids;
  for (const auto& w : byMember->wallets()) ids.push_back(w.wallet_id());
  EXPECT_THAT(ids, ElementsAre("a", "b", "c"));
  // An account that belongs to no wallet is no error; the answer is an empty list.
  q.set_member(bech(0x0c));
  EXPECT_EQ(
      host_.query<v1::QueryWalletsByMemberResponse>("/korvel.multisig.v1.Query/WalletsByMember", q)
          ->wallets_size(),
      0);
}

TEST_F(ModuleTest, QueriesRefuseUnknownIdsWithTheModulesCodes) {
  start();
  v1::QueryWalletRequest w;
  w.set_wallet_id(bech(0x0a));  // neither an id nor a wallet address
  auto r = host_.query("/korvel.multisig.v1.Query/Wallet", chain::marshal(w));
  // Code 2 is gRPC's UNKNOWN and says little by itself. Callers tell the cases apart by codespace
  // and module code, 1301 for a missing wallet and 1300 for a missing proposal.
  EXPECT_EQ(r.grpcCode, 2u);
  EXPECT_EQ(r.codespace, "multisig");
  EXPECT_EQ(r.code, 1301u);
  EXPECT_EQ(r.log, "wallet not found");
  v1::QueryProposalRequest p;
  p.set_proposal_id("prop_000000000000");
  r = host_.query("/korvel.multisig.v1.Query/Proposal", chain::marshal(p));
  EXPECT_EQ(r.code, 1300u);
  EXPECT_EQ(r.log, "proposal not found: invalid request");
}

TEST_F(ModuleTest, BeginBlockRebuildsIndexesThatAreNotMarkedReady) {
  start();
  const std::string m = bech(0x0a);
  ASSERT_TRUE(deliver(account(0x0a), createWallet(m, "team", {m}, 1)).ok());
  // A store from before the indexes: no count, no address entry, no marker.
  ASSERT_TRUE(host_.write([&](chain::Context& ctx) -> Result<void> {
    auto& kv = keeper_.store(ctx);
    // Removing the marker is what brings on the rebuild; with it in place the indexes would count
    // as complete.
    kv.remove(singletonKey(kIndexReadyKey));
    kv.remove(singletonKey(kWalletCountKey));
    kv.remove(addressIndexKey(WalletAddressBech32("team")));
    return {};
  }));
  // The wallet record is still stored, but without its address entry the lookup by address misses
  // it.
  EXPECT_FALSE(wallet(WalletAddressBech32("team")));
  // An empty block is enough, because the rebuild hangs on the start of the block and not on a
  // transaction.
  ASSERT_TRUE(host_.runBlock());
  auto view = host_.queryView();
  EXPECT_TRUE(keeper_.WalletIndexesReady(view.ctx));
  // Checks the stored key itself, besides the number that CountWallets reports below.
  EXPECT_TRUE(keeper_.store(view.ctx).has(singletonKey(kWalletCountKey)));
  EXPECT_EQ(keeper_.CountWallets(view.ctx), 1u);
  EXPECT_EQ(wallet(WalletAddressBech32("team"))->wallet_id(), "team");
}

// Refuses the second message it sees.
class SecondRefused final : public ValidatorGate {
 public:
  Result<void> CheckMsg(const chain::Context&, const google::protobuf::Message&) const override {
    // Only the second call is refused; the first and all later ones pass. The count is never
    // reset, so a gate object serves one execution.
    if (++seen_ == 2) return fail("frozen");
    return {};
  }

 private:
  // Mutable because CheckMsg is const in the interface.
  mutable int seen_ = 0;
};

TEST_F(ModuleTest, GateRefusingTheSecondOfThreeDiscardsTheFirstsWrites) {
  SecondRefused gate;
  // Has to come before start(), since the module gets a copy of the keeper as it is then.
  keeper_.SetValidatorGate(gate);
  start();
  const std::string m = bech(0x0a);
  ASSERT_TRUE(deliver(account(0x0a), createWallet(m, "team", {m}, 1)).ok());
  const std::string addr = WalletAddressBech32("team");
  // Exactly enough for three sends of 10, so a short balance cannot be the reason for the failure.
  ASSERT_TRUE(host_.fund(WalletAddress("team"), chain::Coins::of("akvl", math::Int(30))));
  auto s1 = sendOf(addr, bech(0x77), 10), s2 = sendOf(addr, bech(0x78), 10),
       s3 = sendOf(addr, bech(0x79), 10);
  ASSERT_TRUE(deliver(account(0x0a), proposeMsg(m, "team", {&s1, &s2, &s3})).ok());
  // The gate passes s1 and refuses s2, so s3 is never reached.
  TxResult r = deliver(account(0x0a), onProposal<v1::MsgExecute>(m, ProposalID("team", 0)));
  EXPECT_EQ(r.code, 1300u);
  EXPECT_EQ(r.log, "execute: wallet " + addr +
                       " cannot execute cosmos.bank.v1beta1.MsgSend: frozen: invalid request");
  // The first send had already moved 10 to 0x77. A balance of 0 here, 30 in the wallet and no
  // events show that it was undone along with the rest.
  EXPECT_EQ(balance(account(0x77)), math::Int(0));
  EXPECT_EQ(balance(WalletAddress("team")), math::Int(30));
  EXPECT_TRUE(r.events.empty());
}

TEST_F(ModuleTest, RegistrationsOnTheHost) {
  start();
  // Legacy amino JSON signers sign this name as part of the message, so changing it would
  // invalidate their signatures.
  EXPECT_EQ(host_.amino().nameOf("korvel.multisig.v1.MsgExecute"), "korvel/multisig/Execute");
  for (const char* url : {"/korvel.multisig.v1.MsgCreateWallet", "/korvel.multisig.v1.MsgCancel"}) {
    // A message needs both to be usable: the interface entry from registerInterfaces and the
    // handler from registerServices.
    EXPECT_TRUE(host_.registry().implements(chain::kMsgInterface, url)) << url;
    EXPECT_NE(host_.router().HandlerByTypeUrl(url), nullptr) << url;
  }
}

}  // namespace
}  // namespace korvel::multisig::testing
