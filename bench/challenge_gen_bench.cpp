// Epoch challenge generation over 10^4 miners holding 10^5 or 10^6 receipts in a memory store.
// One step of the epoch roll (budget 500) visits at most 500 miner records, so its cost should
// not grow with the receipt count; a whole generation walks the miner set once per draw slot
// and reads the receipts of each miner it tries.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "chain/address.h"
#include "crypto/sha256.h"
#include "testing/chain_host/chain_host.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/supervision/epoch_challenges.h"
#include "x/storage/keeper/supervision/miner_collection.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

constexpr int64_t kBlockTime = 1'700'000'100;
constexpr int64_t kMiners = 10'000;
constexpr int64_t kSlotsPerIntent = 1000;
constexpr int64_t kShardSize = 1 << 20;

using bench::check;
using bench::worldOf;

std::string addressOf(std::string_view seed) {
  const Hash256 d = sha256(asBytes(seed));
  return chain::accAddressToBech32(BytesView(d.data(), 20));
}

// A committed state of kMiners miners and `receipts` receipts on paid intents of 1000 slots.
// Each miner holds a run of consecutive slots, one shard hash per (miner, intent), so a batch
// commit moves each miner's stored bytes once per intent and the set-up stays cheap.
struct World {
  explicit World(int64_t receipts)
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    int64_t time = kBlockTime;
    check(host.beginBlock({.timeUnix = time}));
    chain::Context ctx = host.blockContext();
    check(keeper.SetParams(ctx, DefaultParams()));
    std::vector<std::string> miners;
    for (int64_t i = 0; i < kMiners; ++i) {
      v1::Miner m;
      m.set_miner_address(addressOf(fmt::format("bench-miner-{}", i)));
      m.set_status(std::string(i % 50 == 7 ? kMinerDegraded : kMinerActive));
      if (i % 97 == 3) m.set_status(std::string(kMinerExiting));
      m.set_capacity_bytes(1ull << 40);
      m.set_stake(fmt::format("{}000000000000000000", 1 + i % 5));
      check(keeper.SetMiner(ctx, m));
      miners.push_back(m.miner_address());
    }
    const std::string owner = addressOf("bench-owner");
    const int64_t perMiner = std::max<int64_t>(1, receipts / kMiners);
    const int64_t intents = (receipts + kSlotsPerIntent - 1) / kSlotsPerIntent;
    for (int64_t j = 0; j < intents; ++j) {
      v1::Intent intent;
      intent.set_intent_id(fmt::format("intent_bench_{:06d}", j));
      intent.set_user(owner);
      intent.set_file_root(fmt::format("root-{}", j));
      intent.set_file_size(kShardSize * 4);
      intent.set_segment_size(kShardSize * 4);
      intent.set_status(std::string(kIntentFinalized));
      intent.set_storage_status(std::string(kStorageActive));
      check(keeper.SetIntent(ctx, intent));
      ReceiptBatch batch;
      for (int64_t s = 0; s < kSlotsPerIntent; ++s) {
        const int64_t g = j * kSlotsPerIntent + s;
        if (g >= receipts) break;
        const int64_t holder = std::min<int64_t>(g / perMiner, kMiners - 1);
        v1::MinerReceipt r;
        r.set_intent_id(intent.intent_id());
        r.set_segment_index(static_cast<int32_t>(s / 6));
        r.set_shard_index(static_cast<int32_t>(s % 6));
        r.set_miner_address(miners[static_cast<size_t>(holder)]);
        const std::string hash = HashText(j, holder);
        r.set_shard_hash(hash);
        r.set_sector_commitment(hash);
        r.set_shard_cid("cid-" + hash);
        r.set_shard_size(kShardSize);
        r.set_leaf_size(4096);
        check(keeper.appendReceipt(ctx, r, &intent, &batch));
      }
      check(keeper.applyReceiptBatch(ctx, &batch));
      if (j % 50 == 49) {
        check(host.endBlock());
        host.commit();
        check(host.beginBlock({.timeUnix = time += 5}));
        ctx = host.blockContext();
      }
    }
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = time + 5}));
  }

  static std::string HashText(int64_t intent, int64_t miner) {
    const Hash256 d = sha256(asBytes(fmt::format("shard-{}-{}", intent, miner)));
    return hexEncode(BytesView(d.data(), d.size()));
  }

  testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
};

// A whole generation the epoch roll's way, one call of the default budget per block; the time
// of each call is reported.
void BM_AdvanceEpochChallenges(benchmark::State& state) {
  World& world = worldOf<World>(state.range(0));
  int64_t calls = 0;
  int64_t created = 0;
  double maxCall = 0;
  uint64_t seed = 1;
  for (auto _ : state) {
    chain::Branch branch = world.host.blockContext().CacheContext();
    for (;;) {
      const auto t0 = std::chrono::steady_clock::now();
      const ChallengeGenAdvance step = AdvanceEpochChallenges(world.keeper, branch.ctx(), "epoch_2",
                                                              seed, kChallengeGenDefaultBudget);
      const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - t0;
      if (step.error) {
        state.SkipWithError(step.error->text().c_str());
        return;
      }
      maxCall = std::max(maxCall, took.count());
      ++calls;
      created += step.result.Created;
      if (step.result.Done) break;
    }
    ++seed;
  }
  state.counters["calls_per_gen"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
  state.counters["created_per_gen"] =
      benchmark::Counter(static_cast<double>(created), benchmark::Counter::kAvgIterations);
  state.counters["us_per_call"] = benchmark::Counter(
      static_cast<double>(calls) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["max_call_us"] = maxCall;
}

// The whole generation in one call.
void BM_GenerateEpochChallenges(benchmark::State& state) {
  World& world = worldOf<World>(state.range(0));
  uint64_t seed = 1;
  for (auto _ : state) {
    chain::Branch branch = world.host.blockContext().CacheContext();
    const EpochChallengeTotal total =
        GenerateEpochChallenges(world.keeper, branch.ctx(), "epoch_2", seed++);
    if (total.error) {
      state.SkipWithError(total.error->text().c_str());
      return;
    }
    benchmark::DoNotOptimize(total.created);
  }
}
// For scale: what reading and decoding the 500 miner records of one default budget costs by
// itself, from a cursor in the middle of the miner set.
void BM_Walk500Miners(benchmark::State& state) {
  World& world = worldOf<World>(state.range(0));
  chain::Context ctx = world.host.blockContext();
  std::string cursor;
  walkMinersBounded(world.keeper, ctx, "", kMiners / 2, [&](const v1::Miner& m) {
    cursor = m.miner_address();
    return false;
  });
  for (auto _ : state) {
    int64_t visited = 0;
    walkMinersBounded(world.keeper, ctx, cursor, kChallengeGenDefaultBudget, [&](const v1::Miner&) {
      ++visited;
      return false;
    });
    benchmark::DoNotOptimize(visited);
  }
}

// By receipt count, so that each world is built once.
BENCHMARK(BM_Walk500Miners)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdvanceEpochChallenges)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GenerateEpochChallenges)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Walk500Miners)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdvanceEpochChallenges)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GenerateEpochChallenges)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace korvel::storage
