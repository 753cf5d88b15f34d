// Storage genesis import and export, and the receipt-commitment migration, over documents of
// growing size (ten receipts an intent): each should cost in proportion to the records.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "chain/address.h"
#include "testing/chain_host/chain_host.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/genesis/genesis_export.h"
#include "x/storage/keeper/genesis/genesis_import.h"
#include "x/storage/keeper/migrations/record_migrations.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

// Builds synthetic genesis documents and times three operations of the storage module on them:
// importing one into an empty chain, exporting the imported state, and migrating its receipts. The
// import benchmark needs a new chain for each iteration because it fills the store. The other two
// share one cached chain per size, so they must leave its state as they found it: export takes the
// block context directly, while the migration works on a branch that is dropped.
constexpr int64_t kBlockTime = 1'700'000'100;
constexpr int kMiners = 100;
constexpr int kReceiptsPerIntent = 10;

using bench::check;

// Writes n big-endian into the last four bytes, so different n give different addresses: 1'000'000
// is 0x000f4240 and ends in 00 0f 42 40. The ranges used here must stay apart: miners take 0 to
// 99, users 1'000'000 to 1'000'999, and the keeper's address is 999'999.
std::string address(int n) {
  Bytes raw(20, 0);
  for (int i = 0; i < 4; ++i) raw[16 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  raw[0] = 0x77;
  return chain::accAddressToBech32(raw);
}

v1::GenesisState documentOf(int64_t receipts) {
  v1::GenesisState g;
  *g.mutable_params() = DefaultParams();
  for (int m = 0; m < kMiners; ++m) {
    auto* miner = g.add_miners();
    miner->set_miner_address(address(m));
    miner->set_status(std::string(kMinerActive));
    miner->set_capacity_bytes(1ull << 40);
  }
  // Integer division drops a remainder, so the document holds exactly the requested receipts only
  // for multiples of ten.
  const int64_t intents = receipts / kReceiptsPerIntent;
  for (int64_t i = 0; i < intents; ++i) {
    auto* intent = g.add_intents();
    intent->set_intent_id(fmt::format("intent_{:08}", i));
    intent->set_user(address(1'000'000 + static_cast<int>(i % 1000)));
    intent->set_file_root(fmt::format("root_{}", i));
    intent->set_file_size(1 << 20);
    intent->set_status(std::string(kIntentFinalized));
    intent->set_storage_status(std::string(kStorageActive));
    intent->set_expires_at_unix(kBlockTime + 86'400 * 365);
    for (int s = 0; s < kReceiptsPerIntent; ++s) {
      auto* r = g.add_receipts();
      // Ten receipts fill shards 0 to 5 of segment 0 and shards 0 to 3 of segment 1, so each pair
      // of indexes occurs once in an intent.
      r->set_intent_id(intent->intent_id());
      r->set_segment_index(s / 6);
      r->set_shard_index(s % 6);
      // Consecutive miners, wrapping at 100: intent 95 uses miners 95 to 99, then 0 to 4. No miner
      // repeats within an intent while kReceiptsPerIntent is at most kMiners.
      r->set_miner_address(address(static_cast<int>((i + s) % kMiners)));
      r->set_shard_hash(fmt::format("{:016x}{:04x}", i, s));
      r->set_shard_size(1 << 18);
    }
  }
  return g;
}

// A chain whose block is open at kBlockTime, with nothing of the storage module stored.
struct World {
  World()
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               address(999'999), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    check(host.beginBlock({.timeUnix = kBlockTime}));
  }
  // Must stay declared before storeKey and keeper: members are initialised in declaration order,
  // and both are built from the host.
  testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
};

void BM_StorageGenesisImport(benchmark::State& state) {
  const v1::GenesisState doc = documentOf(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>();
    state.ResumeTiming();
    check(InitGenesis(world->keeper, world->host.blockContext(), doc));
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
  }
  state.counters["receipts"] = static_cast<double>(state.range(0));
}

// One imported world per size, kept across the runs of that size.
World& importedWorld(int64_t receipts) {
  static std::unique_ptr<World> world;
  static int64_t built = -1;
  if (built != receipts) {
    // Frees the old chain before building the next, so two large states are never held at once.
    // References returned for another size dangle from here on.
    world.reset();
    world = std::make_unique<World>();
    check(InitGenesis(world->keeper, world->host.blockContext(), documentOf(receipts)));
    built = receipts;
  }
  return *world;
}

void BM_StorageGenesisExport(benchmark::State& state) {
  World& world = importedWorld(state.range(0));
  size_t exported = 0;
  for (auto _ : state) {
    auto g = ExportGenesis(world.keeper, world.host.blockContext());
    if (!g) throw std::runtime_error(g.error().text());
    // Counted from the exported document, not the argument, so the reported figure shows what the
    // export really returned.
    exported = static_cast<size_t>(g->receipts_size());
    benchmark::DoNotOptimize(g);
  }
  state.counters["receipts"] = static_cast<double>(exported);
}

void BM_ReceiptCommitmentMigration(benchmark::State& state) {
  World& world = importedWorld(state.range(0));
  const chain::Context block = world.host.blockContext();
  for (auto _ : state) {
    // Creating and discarding the branch falls inside the measured time.
    chain::Branch branch = block.CacheContext();  // every run patches the same receipts
    check(MigrateReceiptCommitmentsV1(world.keeper, branch.ctx()));
  }
  state.counters["receipts"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_StorageGenesisImport)
    ->ArgName("receipts")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_StorageGenesisExport)
    ->ArgName("receipts")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptCommitmentMigration)
    ->ArgName("receipts")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::storage
