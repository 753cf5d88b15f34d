// The emission side on the chain test host with the services this build runs: the genesis
// tokenomics, the first block's release, vesting and claims, and the parameter update, through
// real blocks, transactions, queries and genesis export.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "chain/staking.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/tokenomics.h"
#include "x/storage/keeper/economy/vesting.h"
#include "x/storage/module.h"
#include "x/storage/module_services.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {
namespace {

using ::korvel::testing::ChainHost;
using ::korvel::testing::ChainHostOptions;
using ::korvel::testing::Tx;

constexpr int64_t kDay = 86'400;
// One whole token in the smallest unit, 10^18, so that supplies can be written as counts of
// tokens.
const math::Int kKvl = math::Int(1'000'000'000'000'000'000);

// The storage module with this build's services on a host of the given chain id, with the
// module accounts the emission side needs.
class EconomyScenario : public ::testing::Test {
 protected:
  // Wires keeper and services in two steps, because each needs the other: the services are built
  // from the keeper, then handed back to it. That and the module accounts come before the module
  // is added to the host.
  explicit EconomyScenario(std::string chainId = "korvel-test-1")
      : host_(ChainHostOptions{.chainId = std::move(chainId)}),
        storeKey_(host_.storeKey("storage")),
        keeper_(storeKey_, host_.bank(), host_.accounts(), host_.staking(), &host_.router(),
                bech(0xa0), std::string(kDenom)),
        services_(keeper_) {
    host_.accounts().addModuleAccount("storage");
    host_.accounts().addModuleAccount("feepool");
    host_.accounts().addModuleAccount("fee_collector");
    // Of the module accounts added here, this is the only one given the right to mint.
    host_.accounts().addModuleAccount("supply", {chain::Permission::Minter});
    keeper_.SetNeighbourServices(services_.all());
    host_.addModule(std::make_shared<AppModule>(keeper_));
  }

  // Starts the chain from default parameters after the caller has edited them, so a test states
  // only what it changes.
  template <class F>
  void start(F editParams) {
    v1::GenesisState g;
    *g.mutable_params() = DefaultParams();
    editParams(*g.mutable_params());
    startWith(g);
  }
  void startWith(const v1::GenesisState& g) {
    // The host takes one JSON object keyed by module name, so the module's own genesis is wrapped
    // under "storage".
    auto r = host_.initChain("{\"storage\":" + *host_.codec().toJson(g) + "}");
    ASSERT_TRUE(r) << r.error().text();
  }
  void start() {
    start([](v1::Params&) {});
  }
  // Runs as a separate write, not as part of start, so a test can alter the store in between or
  // check the error.
  Result<void> initTokenomics(std::string foundation, std::string retrieval) {
    return host_.write(
        [&](chain::Context& ctx) { return InitTokenomics(keeper_, ctx, foundation, retrieval); });
  }
  // The caller has to name T, because it cannot be deduced from a lambda passed as std::function.
  // The view ends with the call, so fn should return a value and not a reference into the view.
  template <class T>
  T read(const std::function<T(const chain::Context&)>& fn) {
    auto view = host_.queryView();
    return fn(view.ctx);
  }
  math::Int balance(BytesView address) {
    return read<math::Int>([&](const chain::Context& c) {
      return host_.bank().GetBalance(c, address, kDenom).amount;
    });
  }
  math::Int supply() {
    return read<math::Int>(
        [&](const chain::Context& c) { return host_.bank().GetSupply(c, kDenom).amount; });
  }
  // Gives the storage section of the exported genesis. If the export fails, the test is marked as
  // failed and a null JSON value is returned.
  nlohmann::json exported() {
    auto json = host_.exportGenesis();
    EXPECT_TRUE(json) << json.error().text();
    return json ? nlohmann::json::parse(*json)["storage"] : nlohmann::json();
  }
  std::vector<chain::LogRecord> logs(std::string_view message) {
    return logLines(host_.logs(), message);
  }
  static std::string field(const chain::LogRecord& r, std::string_view key) {
    return logField(r, key);
  }

  // Members are initialized in this order, and each of the later ones uses an earlier one: the
  // store key comes from the host, the keeper takes both, and the services take the keeper. Moving
  // a line would use an object before it exists.
  ChainHost host_;
  const chain::StoreKey& storeKey_;
  Keeper keeper_;
  ModuleServices services_;
};

TEST_F(EconomyScenario, AFreshChainExportsTheBookedPools) {
  start();
  // The foundation address goes in as 0x hex and is expected back in bech32 form.
  const std::string foundationHex = "0x" + hexEncode(account(0x11));
  auto r = initTokenomics(foundationHex, "");
  ASSERT_TRUE(r) << r.error().text();
  const auto doc = exported();
  const auto& pools = doc["reward_pools"];
  EXPECT_EQ(pools["storage_pool_remaining"], "3000000000000000000000000000");
  EXPECT_EQ(pools["validator_pool_remaining"], "750000000000000000000000000");
  EXPECT_EQ(pools["foundation_pool_remaining"], "500000000000000000000000000");
  EXPECT_EQ(pools["retrieval_pool_remaining"], "500000000000000000000000000");
  EXPECT_EQ(pools["airdrop_pool_remaining"], "250000000000000000000000000");
  EXPECT_EQ(doc["foundation_address"], bech(0x11));
  EXPECT_EQ(read<math::Int>([&](const chain::Context& c) { return TokensReleased(keeper_, c); }),
            0);
  // Reads the raw entry as well, which shows that the counter is stored as the text "0" from the
  // start.
  EXPECT_EQ(read<std::string>([&](const chain::Context& c) {
              return toString(*keeper_.store(c).get(singletonKey(kTokensReleasedKey)));
            }),
            "0");
  // The supply equals the five pools together: 3000 + 750 + 500 + 500 + 250 million tokens make
  // 5000 million.
  EXPECT_EQ(supply(), kKvl * 5'000'000'000);
  EXPECT_TRUE(logs("tokenomics: genesis pre-funding reduced the emission pools").empty());
}

TEST_F(EconomyScenario, AParameterRecordThatDoesNotDecodeFailsTheCallAndChangesNothing) {
  start();
  // Kept as raw bytes in an optional, so the later comparison covers both a changed entry and one
  // that appeared or vanished.
  const auto poolsAtGenesis = read<std::optional<Bytes>>(
      [&](const chain::Context& c) { return keeper_.store(c).get(singletonKey(kRewardPoolsKey)); });
  ASSERT_TRUE(host_.write([&](chain::Context& ctx) -> Result<void> {
    // Both bytes have the continuation bit set, so the protobuf tag never ends and decoding must
    // fail.
    keeper_.store(ctx).set(singletonKey(kParamsKey), Bytes{0xff, 0xff});
    return {};
  }));
  auto r = initTokenomics(bech(0x11), bech(0x12));
  ASSERT_FALSE(r);
  // Only the fixed prefix is compared; the cause appended after it is left open.
  EXPECT_TRUE(r.error().text().starts_with("tokenomics: load params for decay: "))
      << r.error().text();
  // The failed call leaves no trace: nothing minted, no marker set, and the pools entry byte for
  // byte as before.
  EXPECT_EQ(supply(), 0);
  EXPECT_EQ(balance(host_.accounts().GetModuleAddress("storage")), 0);
  EXPECT_FALSE(
      read<bool>([&](const chain::Context& c) { return TokenomicsInitialized(keeper_, c); }));
  EXPECT_EQ(read<std::optional<Bytes>>([&](const chain::Context& c) {
              return keeper_.store(c).get(singletonKey(kRewardPoolsKey));
            }),
            poolsAtGenesis);
}

class TestnetEconomyScenario : public EconomyScenario {
 protected:
  // The spaces around the chain id are deliberate: the test network has to be recognized in spite
  // of them.
  TestnetEconomyScenario() : EconomyScenario(" korvel-testnet ") {}
};

TEST_F(TestnetEconomyScenario, TheTestNetworkMintsMoreButBooksTheSamePools) {
  start();
  ASSERT_TRUE(initTokenomics("", ""));
  // Two billion tokens more than on other chains. The pools keep their sizes, and the log line
  // reports the extra amount as prefunded_wei.
  EXPECT_EQ(supply(), kKvl * 7'000'000'000);
  const auto doc = exported();
  EXPECT_EQ(doc["reward_pools"]["storage_pool_remaining"], "3000000000000000000000000000");
  EXPECT_EQ(doc["reward_pools"]["airdrop_pool_remaining"], "250000000000000000000000000");
  auto lines = logs("tokenomics: genesis pre-funding reduced the emission pools");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "prefunded_wei"), "2000000000000000000000000000");
  EXPECT_EQ(field(lines[0], "module"), "x/storage");
}

TEST_F(EconomyScenario, TheFirstReleaseBlock) {
  // The amounts expected below hold with the ramp switched off.
  start([](v1::Params& p) { p.set_emission_ramp_enabled(false); });
  ASSERT_TRUE(initTokenomics(bech(0x11), bech(0x12)));
  // The validator has two addresses: the block names its proposer by the consensus address, while
  // the reward goes to the operator address 0x55.
  const Bytes consensus(20, 0xc0);
  ASSERT_TRUE(host_.write([&](chain::Context& ctx) {
    chain::Validator v;
    v.operatorAddress = account(0x55);
    v.consensusAddress = consensus;
    v.status = chain::BondStatus::Bonded;
    return host_.staking().setValidator(ctx, v);
  }));
  auto block = host_.runBlock({}, {.timeUnix = kGenesisTime + 5, .proposer = consensus});
  ASSERT_TRUE(block) << block.error().text();
  // Collects pool, recipient and amount in order of emission, so the comparison fixes the sequence
  // of the releases too. Each release event must carry all three attributes, since they are
  // dereferenced unchecked.
  std::vector<std::vector<std::string>> releases;
  for (const auto& e : block->endEvents) {
    if (e.type != "korvel.storage.release") continue;
    releases.push_back({*e.find("pool"), *e.find("recipient"), *e.find("amount_wei")});
  }
  const std::string collector =
      chain::accAddressToBech32(host_.accounts().GetModuleAddress("fee_collector"));
  // The proposer gets three tenths of the validators' part, rounded down: the two validator lines
  // add up to 29133371385083713851, and 0.3 of that is 8740011415525114155.
  EXPECT_EQ(releases, (std::vector<std::vector<std::string>>{
                          {"foundation", bech(0x11), "19818619989852866565"},
                          {"retrieval", bech(0x12), "19818619989852866565"},
                          {"validator_proposer", bech(0x55), "8740011415525114155"},
                          {"validator", collector, "20393359969558599696"},
                          {"permanent_fund", "permanent_fund", "594558599695585996"},
                          {"permanent_fund", "permanent_fund", "2378234398782343987"},
                      }));
  const auto doc = exported();
  ASSERT_EQ(doc["epoch_mining_budgets"].size(), 1u);
  EXPECT_EQ(doc["epoch_mining_budgets"][0]["epoch_id"], "epoch_1");
  // This budget is set aside for the epoch and is not part of the released total checked next.
  EXPECT_EQ(doc["epoch_mining_budgets"][0]["remaining"], "116533485540334855404");
  // The counter is the exact sum of the six releases listed above, including both permanent fund
  // lines.
  EXPECT_EQ(read<std::string>([&](const chain::Context& c) {
              return toString(*keeper_.store(c).get(singletonKey(kTokensReleasedKey)));
            }),
            "71743404363267376964");
  // The proposer's share arrives as coins in the operator's own account.
  EXPECT_EQ(balance(account(0x55)), *math::Int::fromString("8740011415525114155"));
}

TEST_F(EconomyScenario, PoolsImportedWithoutTheMarkerAreNotBookedAgain) {
  v1::GenesisState g;
  *g.mutable_params() = DefaultParams();
  // Pools that already hold an amount, without the marker of a finished setup, make InitTokenomics
  // restore the marker alone. The anchor and the budget are set to recognizable values to show
  // that they survive.
  g.mutable_reward_pools()->set_storage_pool_remaining("1000");
  g.set_emission_decay_anchor_unix(kGenesisTime - 10);
  auto* budget = g.add_epoch_mining_budgets();
  budget->set_epoch_id("epoch_3");
  budget->set_remaining("25");
  startWith(g);
  ASSERT_TRUE(initTokenomics(bech(0x11), ""));
  // Nothing is minted for the imported pools, although the foundation address is still stored.
  EXPECT_EQ(supply(), 0);
  const auto doc = exported();
  EXPECT_EQ(doc["reward_pools"]["storage_pool_remaining"], "1000");
  EXPECT_EQ(doc["foundation_address"], bech(0x11));
  EXPECT_EQ(doc["emission_decay_anchor_unix"], std::to_string(kGenesisTime - 10));
  EXPECT_EQ(doc["epoch_mining_budgets"][0]["remaining"], "25");
  EXPECT_TRUE(
      read<bool>([&](const chain::Context& c) { return TokenomicsInitialized(keeper_, c); }));
  EXPECT_EQ(logs("tokenomics: marker restored without reinstall").size(), 1u);
}

TEST_F(EconomyScenario, VestedRewardsAreQueriedAndClaimed) {
  start();
  const std::string miner = bech(0x61);
  // Rounds up to the next midnight after genesis and adds ten minutes. With a genesis time of
  // 100000, the division gives 1, the next day starts at 172800, and the result is 173400.
  const int64_t dayD = (kGenesisTime / kDay + 1) * kDay + 600;  // some time on day D
  ASSERT_TRUE(host_.runBlock({}, {.timeUnix = dayD}));
  // Gives the storage module coins for the claim, well above the 300 that will be paid.
  ASSERT_TRUE(host_.fund(host_.accounts().GetModuleAddress("storage"),
                         chain::Coins::of(std::string(kDenom), math::Int(10'000))));
  ASSERT_TRUE(host_.write([&](chain::Context& ctx) -> Result<void> {
    if (auto r = keeper_.SetMiner(ctx, activeMiner(miner)); !r) return r;
    // Accrues 600 on day D, which has to happen after the block above has moved the chain to that
    // day.
    return accrueMiningReward(keeper_, ctx, miner, 600);
  }));

  ASSERT_TRUE(host_.runBlock({}, {.timeUnix = dayD + kDay}));
  v1::QueryMiningRewardsRequest req;
  req.set_miner_address(miner);
  auto view =
      host_.query<v1::QueryMiningRewardsResponse>("/korvel.storage.v1.Query/MiningRewards", req);
  ASSERT_TRUE(view) << view.error().text();
  // One day frees 10 of the 600, a sixtieth; the total earned shows the full amount at once.
  EXPECT_EQ(view->rewards().claimable(), "10");
  EXPECT_EQ(view->rewards().total_earned(), "600");

  v1::MsgClaimMiningRewards claim;
  claim.set_signer(miner);
  // Two identical claims share a block thirty days after the accrual. The first takes everything
  // freed so far, 30 times 10, and the second still succeeds but finds nothing left.
  auto block = host_.runBlock({Tx::of({account(0x61)}, claim), Tx::of({account(0x61)}, claim)},
                              {.timeUnix = dayD + 30 * kDay});
  ASSERT_TRUE(block) << block.error().text();
  ASSERT_EQ(block->txs.size(), 2u);
  std::vector<std::string> claimed;
  for (const auto& tx : block->txs) {
    ASSERT_TRUE(tx.ok()) << tx.log;
    for (const auto& e : tx.events) {
      if (e.type == "korvel.storage.mining_claim") claimed.push_back(*e.find("claimed_wei"));
    }
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{"300", "0"}));
  auto resp = block->txs[0].response<v1::MsgClaimMiningRewardsResponse>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->claimed(), "300");
  EXPECT_EQ(balance(account(0x61)), 300);
}

TEST_F(EconomyScenario, AParameterSetWithQualityWeightsOneShortIsRefused) {
  start();
  v1::MsgUpdateParams m;
  m.set_authority(bech(0xa0));
  *m.mutable_params() = DefaultParams();
  // One below the value that is accepted further down, so the weights add up to 9999 and not
  // 10000.
  m.mutable_params()->set_proof_weight_bps(5999);
  auto block = host_.runBlock({Tx::of({account(0xa0)}, m)});
  ASSERT_TRUE(block) << block.error().text();
  const auto& tx = block->txs.at(0);
  // The refusal belongs to the transaction; the block around it still succeeds.
  EXPECT_EQ(tx.code, 1101u);
  EXPECT_EQ(tx.codespace, "storage");
  EXPECT_EQ(tx.log, "invalid params: quality weights must sum to 10000 bps: invalid request");

  // Restores the sum and reuses the message with another visible change, so the export can prove
  // that the update was stored.
  m.mutable_params()->set_proof_weight_bps(6000);
  m.mutable_params()->set_epoch_interval_seconds(90);
  auto ok = host_.runBlock({Tx::of({account(0xa0)}, m)});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->txs.at(0).ok()) << ok->txs.at(0).log;
  // Protobuf's JSON form writes 64-bit integers as strings, hence the quotes around 90.
  EXPECT_EQ(exported()["params"]["epoch_interval_seconds"], "90");
}

}  // namespace
}  // namespace korvel::storage::testing
