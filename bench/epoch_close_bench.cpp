// The epoch close's two bounded steps. One block of the mining distribution at 500 work units
// in each of its passes, with 600 against 10^4 miners: once a pass has more than 500 miners or
// rows to go, the block's cost should not grow with the network. And the deferred deal-fee
// release of one epoch close with 128 against 10^4 due deals: it takes at most
// max_deal_releases_per_epoch (128) of them, so its cost should not grow with the queue.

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
#include "x/storage/keeper/economy/epoch_distribution.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/payments/deal_release.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

// Each benchmark gets a world, a test chain whose constructor fills storage state in the first
// block, commits it and opens the next one. The timed loop then runs one keeper step per iteration
// on a cached branch of that open block. Nothing writes the branch back, so every iteration starts
// from the same state. Worlds are kept in function statics and rebuilt only when the arguments
// change, which keeps the costly setup out of the timed loop.
constexpr int64_t kBlockTime = 1'700'000'100;

using bench::check;

// Takes the first 20 of the 32 digest bytes as the account address, so the same seed gives the
// same address in every world.
std::string addressOf(std::string_view seed) {
  const Hash256 d = sha256(asBytes(seed));
  return chain::accAddressToBech32(BytesView(d.data(), 20));
}

// Only the address depends on i; the other fields are equal for all miners, so worlds of different
// size differ in miner count and not in the work per miner.
v1::Miner benchMiner(int64_t i) {
  v1::Miner m;
  m.set_miner_address(addressOf(fmt::format("bench-miner-{}", i)));
  m.set_status(std::string(kMinerActive));
  m.set_capacity_bytes(1ull << 40);
  m.set_stored_bytes(1ull << 30);
  m.set_used_bytes(1ull << 30);
  m.set_proof_success(10);
  m.set_challenges_assigned(10);
  // A decimal string, since 10^20 does not fit in 64 bits.
  m.set_stake("100000000000000000000");
  return m;
}

struct Host {
  Host()
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    check(host.beginBlock({.timeUnix = kBlockTime}));
    // Parameters go into the block that stays open after this constructor, so derived worlds can
    // add their state to the same block.
    check(keeper.SetParams(host.blockContext(), DefaultParams()));
  }
  // Closes the open block before starting the next. A context taken earlier belongs to the closed
  // block, so callers fetch blockContext() again afterwards.
  void commitAndOpen(int64_t time) {
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = time}));
  }
  // Must stay the first member: storeKey refers into it and keeper is built from both, and members
  // are initialized in declaration order.
  testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
};

// miners miners and a distribution of epoch_1 advanced to the start of pass `pass`.
struct DistributionWorld : Host {
  DistributionWorld(int64_t miners, int pass) {
    chain::Context ctx = host.blockContext();
    for (int64_t i = 0; i < miners; ++i) check(keeper.SetMiner(ctx, benchMiner(i)));
    check(SetEpochMiningBudget(keeper, ctx, "epoch_1", Amount(math::Int(1'000'000'000))));
    check(startEpochDistribution(keeper, ctx, "epoch_1"));
    // Advances one work unit at a time, so the loop can stop exactly where a pass begins, with an
    // empty cursor. The test comes before the step, so a distribution already at that point is
    // left as it is.
    for (;;) {
      auto s = getEpochDistribution(keeper, ctx);
      if (!s) check(fail(s.error()));
      if (s->state.pass() >= pass && s->state.cursor().empty()) break;
      auto step = advanceEpochDistribution(keeper, ctx, 1);
      if (!step) check(fail(step.error()));
    }
    commitAndOpen(kBlockTime + 60);
  }
};

// The library may call a benchmark function several times with the same arguments while it settles
// the iteration count; those calls share one world.
DistributionWorld& distributionOf(int64_t miners, int pass) {
  static std::unique_ptr<DistributionWorld> world;
  static std::pair<int64_t, int> built{-1, -1};
  if (built != std::pair{miners, pass}) {
    // Frees the old world first; assignment alone would build the new one while the old still
    // holds its memory.
    world.reset();
    world = std::make_unique<DistributionWorld>(miners, pass);
    built = {miners, pass};
  }
  return *world;
}

void BM_EpochDistributionBlock(benchmark::State& state) {
  DistributionWorld& world = distributionOf(state.range(0), static_cast<int>(state.range(1)));
  const chain::Context block = world.host.blockContext();
  for (auto _ : state) {
    // A fresh branch rewinds the cursor and rows for each iteration. Making and dropping it is
    // part of the measured time.
    chain::Branch branch = block.CacheContext();
    auto step =
        advanceEpochDistribution(world.keeper, branch.ctx(), kEpochDistributionUnitsPerBlock);
    if (!step) {
      state.SkipWithError(step.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(step->done);
  }
}

BENCHMARK(BM_EpochDistributionBlock)
    ->ArgNames({"miners", "pass"})
    ->ArgsProduct({{600, 10'000}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// deals finalized deals of 4 miners each, all due for release.
struct ReleaseWorld : Host {
  explicit ReleaseWorld(int64_t deals) {
    chain::Context ctx = host.blockContext();
    std::map<std::string, math::Int> shares;
    for (int64_t i = 0; i < 4; ++i) {
      v1::Miner m = benchMiner(i);
      check(keeper.SetMiner(ctx, m));
      shares.emplace(m.miner_address(), math::Int(3'000'000));
    }
    for (int64_t d = 0; d < deals; ++d) {
      v1::Intent intent;
      // Six padded digits make text order equal numeric order, so 000009 sorts before 000010, for
      // counts up to a million.
      intent.set_intent_id(fmt::format("intent_bench_{:06d}", d));
      intent.set_user(addressOf("user"));
      intent.set_status(std::string(kIntentFinalized));
      intent.set_storage_status(std::string(kStorageActive));
      intent.set_expires_at_unix(kBlockTime + 86'400);
      intent.mutable_policy()->set_duration_seconds(86'400);
      // Every deal books the same four shares of 3,000,000, which is 12,000,000 per deal.
      auto booked = deferMinerFee(keeper, ctx, intent, kBlockTime, kBlockTime + 86'400, shares);
      if (!booked) check(fail(booked.error()));
      check(keeper.SetIntent(ctx, intent));
    }
    commitAndOpen(kBlockTime + 600);
  }
};

// Reuses the world as distributionOf does, keyed by the deal count alone; -1 matches no registered
// count.
ReleaseWorld& releaseOf(int64_t deals) {
  static std::unique_ptr<ReleaseWorld> world;
  static int64_t built = -1;
  if (built != deals) {
    world.reset();
    world = std::make_unique<ReleaseWorld>(deals);
    built = deals;
  }
  return *world;
}

void BM_DealReleaseAtEpochClose(benchmark::State& state) {
  ReleaseWorld& world = releaseOf(state.range(0));
  const chain::Context block = world.host.blockContext();
  for (auto _ : state) {
    // Without the branch, the first iteration would use up due deals and later ones would time a
    // shorter queue.
    chain::Branch branch = block.CacheContext();
    auto released = releaseDeferredMinerFees(world.keeper, branch.ctx(), block.blockTimeUnix());
    if (!released) {
      state.SkipWithError(released.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(*released);
  }
}

// With 128 due deals one call can empty the queue; with 10,000 at least 9,872 remain, so a
// difference in time comes from the queue's length.
BENCHMARK(BM_DealReleaseAtEpochClose)
    ->ArgName("due_deals")
    ->Arg(128)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::storage
