// Shard placement of one 4 + 2 intent among large miner tables in a memory store. The window
// walk reads at most a few thousand records whatever the table's size, so beyond the window the
// cost should grow only with the store's O(log n) seek.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/address.h"
#include "crypto/sha256.h"
#include "testing/chain_host/chain_host.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/deals/placement.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

constexpr int64_t kBlockTime = 1'700'000'100;

// A chain host whose committed state holds n routable miners with room, and an open block.
struct Table {
  explicit Table(int64_t n)
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    check(host.beginBlock({.timeUnix = kBlockTime}));
    chain::Context ctx = host.blockContext();
    for (int64_t i = 0; i < n; ++i) {
      const Hash256 d = sha256(asBytes(fmt::format("bench-miner-{}", i)));
      v1::Miner m;
      m.set_miner_address(chain::accAddressToBech32(BytesView(d.data(), 20)));
      m.set_status(std::string(kMinerActive));
      m.set_endpoint(fmt::format("https://m{}.example:7400", i % (n / 2 + 1)));
      m.set_capacity_bytes(1ull << 40);
      m.set_used_bytes(static_cast<uint64_t>(i) << 20);
      m.set_last_announced_at_unix(kBlockTime);
      check(keeper.SetMiner(ctx, m));
    }
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = kBlockTime + 5}));
  }
  static void check(const Result<void>& r) {
    if (!r) throw std::runtime_error(r.error().text());
  }

  testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
};

Table& tableOf(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Table>> tables;
  auto& t = tables[n];
  if (!t) t = std::make_unique<Table>(n);
  return *t;
}

void BM_ComputeAssignments(benchmark::State& state) {
  const int64_t miners = state.range(0);
  const int64_t segments = state.range(1);
  Table& table = tableOf(miners);
  chain::Context ctx = table.host.blockContext();
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(fmt::format("intent_bench_{}", i));
  size_t i = 0;
  for (auto _ : state) {
    auto placed = ComputeAssignments(table.keeper, ctx, ids[i++ % ids.size()], segments, 6, 4);
    if (!placed) {
      state.SkipWithError(placed.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(placed);
  }
  state.counters["miners"] = static_cast<double>(miners);
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_ComputeAssignments)
    ->ArgsProduct({{100, 1000, 10000, 100000}, {1, 150}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::storage
