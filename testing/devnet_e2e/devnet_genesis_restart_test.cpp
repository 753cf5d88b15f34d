// End-to-end on the devnet: a chain written out as a genesis file and started again from it.
// The restarted chain exports the very same file, keeps the file's supply (its tokenomics only
// restores the marker over the imported pools, it mints nothing), goes on from the height after
// the last block, and the miners, started again against it with their data, are challenged,
// prove again and go on being paid.

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "testing/devnet/genesis_file.h"
#include "testing/devnet_e2e/devnet_miners.h"
#include "util/files.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

class DevnetGenesisRestart : public DevnetMinersTest {
 protected:
  // The deal's challenges that a miner proved, by id.
  // The mining rewards the miners earned in all.
  math::Int earned() const {
    math::Int sum;
    for (int i = 0; i < minerCount(); ++i) {
      ::korvel::storage::v1::QueryMiningRewardsRequest req;
      req.set_miner_address(addressOf(i));
      auto r = net_->query<::korvel::storage::v1::QueryMiningRewardsResponse>(
          "/korvel.storage.v1.Query/MiningRewards", req);
      if (r && !r->rewards().total_earned().empty()) {
        sum = sum + math::Int::fromString(r->rewards().total_earned()).value_or(math::Int());
      }
    }
    return sum;
  }
  math::Int supply() {
    auto view = net_->queryView();
    return net_->bank().GetSupply(view.ctx, net_->options().denom).amount;
  }
  std::set<std::string> provenChallenges() const {
    std::set<std::string> out;
    for (const auto& c : challengesOf(*intentId_)) {
      auto proof = proofOf(c.challenge_id());
      if (proof && proof->success()) out.insert(c.challenge_id());
    }
    return out;
  }
};

TEST_F(DevnetGenesisRestart, AChainStartedFromItsExportGoesOnAndItsMinersProveAgain) {
  auto params = devnetShortEpochs();
  // Challenges open when the chain stops expire unanswered on the new one: no slash for those.
  params.set_proof_failure_slash_bps(0);
  startNet(params, 3, "restart");
  for (int i = 0; i < 3; ++i) startMiner(i, false);
  ASSERT_NO_FATAL_FAILURE(storeDeal("restart.bin"));
  // Proved and paid for by an epoch distribution.
  ASSERT_TRUE(
      eventually([&] { return !provenChallenges().empty() && earned().isPositive(); }, 120s))
      << logs();

  // The daemons stop first, then the chain, written out as a genesis file.
  processes_.clear();
  // Blocks go on while the file is written: its first height lies after one of these.
  const int64_t heightBefore = net_->height();
  auto exported = net_->exportGenesisFile();
  ASSERT_TRUE(exported) << exported.error().text();
  const int64_t heightAfter = net_->height();
  auto file = parseGenesisFile(*exported);
  ASSERT_TRUE(file) << file.error().text();
  const int64_t lastHeight = file->initialHeight - 1;
  EXPECT_GE(lastHeight, heightBefore);
  EXPECT_LE(lastHeight, heightAfter);
  // Every challenge of the deal the old chain issued, answered or still open.
  std::set<std::string> issuedBefore;
  for (const auto& c : challengesOf(*intentId_)) issuedBefore.insert(c.challenge_id());
  ASSERT_FALSE(issuedBefore.empty());
  const std::string path = homes_[0]->path() + "/genesis.json";
  ASSERT_TRUE(durableReplace(path, std::string_view(*exported)));
  net_.reset();

  const auto doc = nlohmann::json::parse(*exported);
  std::string fileSupply;
  for (const auto& coin : doc["app_state"]["bank"]["supply"]) {
    if (coin.value("denom", "") == "wei") fileSupply = coin.value("amount", "");
  }
  ASSERT_FALSE(fileSupply.empty()) << doc["app_state"]["bank"].dump();

  DevnetOptions o;
  o.genesisFile = path;
  for (int i = 0; i < 3; ++i) o.loopbackHosts.insert(hostOf(i));
  math::Int earnedBefore;
  {
    // Without blocks first, so that nothing moves between the start and the export.
    o.blockInterval = 0s;
    auto still = Devnet::start(o);
    ASSERT_TRUE(still) << still.error().text();
    net_ = std::move(*still);
    auto again = net_->exportGenesisFile();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *exported);
    EXPECT_EQ(net_->chainId(), file->chainId);
    EXPECT_EQ(supply().toString(), fileSupply);
    earnedBefore = earned();
    EXPECT_TRUE(earnedBefore.isPositive());
    net_.reset();
  }
  o.blockInterval = 1s;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  net_ = std::move(*net);

  ASSERT_TRUE(eventually([&] { return net_->height() > lastHeight; }, 10s));
  for (int i = 0; i < 3; ++i) startMiner(i, false);
  // A challenge the new chain issued, proved by its miner.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& id : provenChallenges()) {
          if (!issuedBefore.contains(id)) return true;
        }
        return false;
      },
      120s))
      << logs();
  for (int i = 0; i < 3; ++i) {
    auto m = minerRecord(i);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status(), "active") << i;
  }
  // The pools the file carried go on paying the epochs.
  EXPECT_TRUE(eventually([&] { return earned() > earnedBefore; }, 60s)) << logs();
}

}  // namespace
}  // namespace korvel::testing
