// End-to-end on the devnet: the economy that the genesis tokenomics funds, with three real
// miner processes. A stored deal is challenged and proved over two epochs; the epoch mining
// distribution pays every miner out of the storage pool into vesting, which each miner's
// -rewards shows as the module's query does; the daemons' auto-claim takes what vested; the
// per-block release pays the foundation recipient, the deal fee tranche releases into the miners'
// vesting at the epoch closes, and the solvency audit finds every coin booked.

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "testing/devnet_e2e/devnet_miners.h"
#include "testing/devnet_e2e/solvency_audit.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::korvel::storage::v1;

class DevnetEconomy : public DevnetMinersTest {
 protected:
  static math::Int weiOf(const std::string& text) {
    return text.empty() ? math::Int(0) : math::Int::fromString(text).value_or(math::Int(-1));
  }
  v1::MiningRewards rewardsOf(int i) const {
    v1::QueryMiningRewardsRequest req;
    req.set_miner_address(addressOf(i));
    auto r =
        net_->query<v1::QueryMiningRewardsResponse>("/korvel.storage.v1.Query/MiningRewards", req);
    return r ? r->rewards() : v1::MiningRewards{};
  }
  // The three totals, as the daemon's -rewards -json prints them.
  static std::vector<std::string> totalsOf(const v1::MiningRewards& r) {
    auto text = [](const std::string& s) { return s.empty() ? std::string("0") : s; };
    return {text(r.total_earned()), text(r.total_released()), text(r.claimable())};
  }
  // The epochs in which a challenge of the deal was proved.
  std::set<std::string> provenEpochs() const {
    std::set<std::string> epochs;
    for (const auto& c : challengesOf(*intentId_)) {
      auto p = proofOf(c.challenge_id());
      if (p && p->success()) epochs.insert(c.epoch_id());
    }
    return epochs;
  }
  math::Int balanceOfAddress(const std::string& bech32) {
    auto address = chain::accAddressFromBech32(bech32);
    if (!address) return math::Int(-1);
    auto view = net_->queryView();
    return net_->bank().GetBalance(view.ctx, *address, net_->options().denom).amount;
  }
  // One run of `korvel-miner -rewards -json` for miner i, whose view is compared with the
  // module's taken just before and just after it; nullopt while the two differ (a block moved
  // the rewards meanwhile) or the run failed.
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> rewardsSeen(int i) {
    const auto before = totalsOf(rewardsOf(i));
    miner::e2e::MinerProcess run(
        {"-gateway", net_->gatewayUrl(), "-rewards", "-miner", addressOf(i), "-json"},
        homes_[i]->path());
    if (run.waitExit(30s) != 0) {
      ADD_FAILURE() << run.err();
      return std::nullopt;
    }
    const auto after = totalsOf(rewardsOf(i));
    if (before != after) return std::nullopt;
    const auto doc = nlohmann::json::parse(run.out(), nullptr, false);
    if (!doc.is_object() || !doc.contains("rewards")) {
      ADD_FAILURE() << run.out();
      return std::nullopt;
    }
    const auto& r = doc["rewards"];
    auto field = [&](const char* k) {
      return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : std::string("0");
    };
    return std::pair{std::vector<std::string>{field("total_earned"), field("total_released"),
                                              field("claimable")},
                     after};
  }
};

TEST_F(DevnetEconomy, EpochRewardsAndDealFeesVestAndAreClaimedFromTheGenesisPools) {
  auto params = devnetShortEpochs();
  // A bucket vests on its own day, so the daemons' auto-claim has something to take.
  params.set_mining_reward_vesting_days(0);
  startNet(params, 3, "economy");
  {
    // The genesis tokenomics booked the pools the release draws on.
    auto view = net_->queryView();
    auto pools = net_->storageKeeper().GetRewardPools(view.ctx);
    ASSERT_TRUE(pools) << pools.error().text();
    ASSERT_TRUE(weiOf(pools->storage_pool_remaining()).isPositive());
  }
  takeSolvencyBaseline(*net_);
  const math::Int foundationAtStart = balanceOfAddress(devnetFoundationAddress());
  claim_ = true;
  for (int i = 0; i < 3; ++i) startMiner(i, false);
  ASSERT_NO_FATAL_FAILURE(storeDeal("economy.bin"));

  ASSERT_TRUE(eventually([&] { return provenEpochs().size() >= 2; }, 120s)) << logs();

  // Every miner earned from the epoch distribution and its daemon claimed what vested.
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < 3; ++i) {
          auto m = minerRecord(i);
          if (!m || !weiOf(m->storage_rewards()).isPositive()) return false;
          if (!weiOf(rewardsOf(i).total_released()).isPositive()) return false;
        }
        return true;
      },
      120s))
      << logs();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(process(i).err().find("auto-claim: claim submitted tx="), std::string::npos) << i;
  }

  // Each daemon's -rewards shows the module's figures.
  for (int i = 0; i < 3; ++i) {
    std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> seen;
    ASSERT_TRUE(eventually(
        [&] {
          seen = rewardsSeen(i);
          return seen.has_value();
        },
        90s))
        << "the rewards of miner " << i << " never held still for a run";
    EXPECT_EQ(seen->first, seen->second) << i;
    EXPECT_TRUE(weiOf(seen->first[0]).isPositive()) << i;
  }

  // The per-block release paid the foundation; the deal's fee tranche released into vesting.
  EXPECT_GT(balanceOfAddress(devnetFoundationAddress()), foundationAtStart);
  EXPECT_TRUE(eventually(
      [&] {
        auto deal = driver_->readDeal(ctx_, *intentId_);
        return deal && deal->release_tranches_size() > 0 &&
               weiOf(deal->release_tranches(0).released()).isPositive();
      },
      30s));

  expectNoSolvencyMismatch(*net_);
}

}  // namespace
}  // namespace korvel::testing
