// One end-block of the emission steps (vesting-liability counter, daily capacity sample,
// per-block release, vesting sweep) with 10 miners and 10 buckets against 10^4 miners and 10^6
// buckets, the network total and the liability counter built: each step reads a fixed number
// of entries, so the cost should not grow with the state.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "chain/accounts.h"
#include "chain/address.h"
#include "crypto/sha256.h"
#include "testing/chain_host/chain_host.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/tokenomics.h"
#include "x/storage/keeper/economy/vesting_buckets.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

constexpr int64_t kBlockTime = 1'700'000'100;
constexpr int64_t kDay = 86'400;

using bench::check;
using bench::worldOf;

std::string addressOf(std::string_view seed) {
  const Hash256 d = sha256(asBytes(seed));
  return chain::accAddressToBech32(BytesView(d.data(), 20));
}

// A committed state of `miners` miners sharing `buckets` open vesting buckets over the last 60
// days, with the tokenomics installed, the network total and the liability counter built.
struct World {
  World(int64_t miners, int64_t buckets)
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    host.accounts().addModuleAccount("fee_collector");
    host.accounts().addModuleAccount("supply", {chain::Permission::Minter});
    check(host.initChain());
    check(host.beginBlock({.timeUnix = kBlockTime}));
    chain::Context ctx = host.blockContext();
    check(keeper.SetParams(ctx, DefaultParams()));
    std::vector<std::string> addresses;
    for (int64_t i = 0; i < miners; ++i) {
      v1::Miner m;
      m.set_miner_address(addressOf(fmt::format("bench-miner-{}", i)));
      m.set_status(std::string(kMinerActive));
      m.set_capacity_bytes(1ull << 40);
      m.set_stored_bytes(1ull << 30);
      m.set_stake("100000000000000000000");
      check(keeper.SetMiner(ctx, m));
      addresses.push_back(m.miner_address());
    }
    const uint64_t today = dayNumber(kBlockTime);
    for (int64_t b = 0; b < buckets; ++b) {
      v1::MiningRewardBucket bucket;
      bucket.set_day(today - static_cast<uint64_t>(b / miners % 60));
      bucket.set_total("1000000000000000000");
      bucket.set_released("0");
      keeper.store(ctx).set(
          MiningRewardBucketKey(addresses[static_cast<size_t>(b % miners)], bucket.day()),
          encodeRecord(bucket));
    }
    (void)networkStoredBytes(keeper, ctx, DefaultParams());
    if (auto built = RebuildVestingLiability(keeper, ctx); !built) check(fail(built.error()));
    check(InitTokenomics(keeper, ctx, addressOf("foundation"), addressOf("retrieval")));
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = kBlockTime + kDay}));  // the first block of a day
  }

  testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
};

void BM_EconomyEndBlockSteps(benchmark::State& state) {
  World& world = worldOf<World>(state.range(0), state.range(1));
  const chain::Context block = world.host.blockContext();
  const int64_t now = block.blockTimeUnix();
  for (auto _ : state) {
    chain::Branch branch = block.CacheContext();
    const chain::Context& ctx = branch.ctx();
    auto liability = EnsureVestingLiability(world.keeper, ctx);
    if (!liability) {
      state.SkipWithError(liability.error().text().c_str());
      return;
    }
    check(RecordNetworkCapacityDay(world.keeper, ctx));
    check(ReleasePerBlock(world.keeper, ctx));
    auto pruned = SweepVestingBuckets(world.keeper, ctx, now, 60, 200);
    if (!pruned) {
      state.SkipWithError(pruned.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(*pruned);
  }
}

BENCHMARK(BM_EconomyEndBlockSteps)
    ->Args({10, 10})
    ->Args({10'000, 1'000'000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::storage
