// Intent creation among a growing miner table: one 1-segment and one 150-segment intent over
// 10^2 to 10^5 registered miners. Placement reads a bounded window of miner records after the
// intent's seek point, so the cost should stay nearly flat in the miner count and grow with the
// number of slots placed and reserved.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "chain/address.h"
#include "chain/coins.h"
#include "crypto/sha256.h"
#include "testing/chain_host/chain_host.h"
#include "util/endian.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/deals/intent_creation.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace {

constexpr std::string_view kDenom = "akvl";
constexpr int64_t kGenesisTime = 1'700'000'000;
constexpr int64_t kSegmentSize = 1 << 20;

using bench::check;

// Addresses spread over the key space as real ones are.
Bytes minerAccount(int64_t i) {
  Bytes be;
  putBE64(be, static_cast<uint64_t>(i));
  const auto digest = sha256(be);
  return Bytes(digest.begin(), digest.begin() + 20);
}

// A chain whose committed state holds the miners and a funded user, with the next block open.
struct Chain {
  explicit Chain(int64_t miners)
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), std::string(kDenom)) {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    check(host.beginBlock({.timeUnix = kGenesisTime}));
    const chain::Context ctx = host.blockContext();
    for (int64_t i = 0; i < miners; ++i) {
      v1::Miner m;
      m.set_miner_address(chain::accAddressToBech32(minerAccount(i)));
      m.set_status(std::string(kMinerActive));
      m.set_capacity_bytes(uint64_t{1} << 40);
      m.set_endpoint(fmt::format("https://m{}.example.com", i));
      m.set_last_announced_at_unix(kGenesisTime);
      check(keeper.SetMiner(ctx, m));
    }
    check(host.fund(user, chain::Coins::of(std::string(kDenom), kvlWei(1'000'000).value())));
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = kGenesisTime + 5}));
  }

  ::korvel::testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
  const Bytes user = Bytes(20, 0x01);
};

Chain& chainWith(int64_t miners) {
  static std::map<int64_t, std::unique_ptr<Chain>> chains;
  auto& c = chains[miners];
  if (!c) c = std::make_unique<Chain>(miners);
  return *c;
}

v1::MsgCreateIntent request(const Bytes& user, int64_t segments) {
  v1::MsgCreateIntent m;
  m.set_signer(chain::accAddressToBech32(user));
  m.set_file_name("bench.bin");
  m.set_file_size(segments * kSegmentSize);
  m.set_segment_size(kSegmentSize);
  m.set_file_root("bench-root");
  for (int64_t i = 0; i < segments; ++i) {
    m.add_segment_roots(HashBytes(fmt::format("segment {}", i)));
  }
  m.mutable_policy()->set_duration_seconds(30 * 86'400);
  return m;
}

// Args: miner count, segments.
void BM_CreateIntent(benchmark::State& state) {
  Chain& c = chainWith(state.range(0));
  const v1::MsgCreateIntent msg = request(c.user, state.range(1));
  const chain::Context block = c.host.blockContext();
  for (auto _ : state) {
    // A fresh branch each time, dropped: the state does not grow across iterations.
    chain::Branch branch = block.CacheContext();
    auto r = CreateIntentAs(c.keeper, branch.ctx(), msg);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["slots"] = static_cast<double>(state.range(1) * kIntentShardsPerSegment);
}
BENCHMARK(BM_CreateIntent)
    ->ArgNames({"miners", "segments"})
    ->ArgsProduct({{100, 1000, 10000, 100000}, {1, 150}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::storage
