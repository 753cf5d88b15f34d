// The expiry sweep of upload sessions in one end of block, alone and inside the storage
// module's whole end-block. It reads at most 64 due entries of the session expiry index and
// closes each idle session in its own branch, so its cost per block should not grow with the
// number of due sessions.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "bench/bench_support.h"
#include "chain/address.h"
#include "testing/chain_host/chain_host.h"
#include "x/storage/end_block.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/sessions/session_expiry_sweep.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/module_services.h"

namespace korvel::storage {
namespace {

constexpr int64_t kBlockTime = 1'700'000'100;

using bench::check;
using bench::worldOf;

// due idle sessions of one user, each with 10 wei of fee held by "storage".
struct SessionWorld {
  explicit SessionWorld(int64_t due)
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    check(host.fund(chain::moduleAddress("storage"), chain::Coins::of("akvl", due * 10)));
    check(host.beginBlock({.timeUnix = kBlockTime}));
    chain::Context ctx = host.blockContext();
    const std::string user = chain::accAddressToBech32(Bytes(20, 0x11));
    for (int64_t i = 0; i < due; ++i) {
      v1::UploadSession s;
      s.set_session_id(fmt::format("session_{}", i + 1));
      s.set_user(user);
      s.set_status("active");
      s.set_total_locked("10");
      s.set_fee_remaining("10");
      s.set_gas_budget("0");
      s.set_expires_unix(kBlockTime - 1 - i % 1000);
      s.set_created_at_unix(kBlockTime - 2000);
      s.set_planned_intents(1);
      check(SetUploadSession(keeper, ctx, s));
    }
    // One committed end-block first: the one-off migrations it starts with are then behind
    // their markers, as on a running chain (64 of the sessions close in it).
    keeper.SetNeighbourServices(services.all());
    check(EndBlock(keeper, ctx));
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = kBlockTime + 5}));
  }
  testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
  ModuleServices services{keeper};
};

// Times step on a branch of the next block, discarded each time; counts the sessions it closed.
template <class Step>
void runBlockStep(benchmark::State& state, Step step) {
  SessionWorld& world = worldOf<SessionWorld>(state.range(0));
  const chain::Context block = world.host.blockContext();
  int64_t closed = 0;
  for (auto _ : state) {
    chain::Branch branch = block.CacheContext();
    check(step(world.keeper, branch.ctx()));
    state.PauseTiming();
    closed = 0;
    for (const auto& e : branch.ctx().events().events()) {
      if (e.type == "korvel.storage.upload_session_closed") ++closed;
    }
    state.ResumeTiming();
  }
  state.counters["sessions_closed"] = static_cast<double>(closed);
}

void BM_SessionExpirySweepBlock(benchmark::State& state) {
  runBlockStep(state, [](const Keeper& k, const chain::Context& c) {
    return SweepExpiredUploadSessions(k, c);
  });
}

// The storage module's whole end-block over the same backlog: the other steps have nothing due.
void BM_StorageEndBlockWithDueSessions(benchmark::State& state) {
  runBlockStep(state, [](const Keeper& k, const chain::Context& c) { return EndBlock(k, c); });
}

BENCHMARK(BM_SessionExpirySweepBlock)
    ->ArgName("due_sessions")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageEndBlockWithDueSessions)
    ->ArgName("due_sessions")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::storage
