// The solvency audit of one end of block at a height divisible by 500: it walks every miner,
// every upload session and every unfinalized intent once, so its cost should grow linearly
// with the three; the vesting liability is a stored counter and costs the same at any size.
// Two sizes, ten times apart: 10^4 miners, 10^3 sessions, 10^4 open intents, and 10^5, 10^4,
// 10^5.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "bench/bench_support.h"
#include "chain/address.h"
#include "crypto/sha256.h"
#include "testing/chain_host/chain_host.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/keeper/payments/solvency.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

constexpr int64_t kBlockTime = 1'700'000'100;

using bench::check;
using bench::worldOf;

std::string addressOf(std::string_view seed) {
  const Hash256 d = sha256(asBytes(seed));
  return chain::accAddressToBech32(BytesView(d.data(), 20));
}

Bytes encoded(const google::protobuf::Message& record) {
  auto raw = encodeStored(record);
  if (!raw) throw std::runtime_error(raw.error().text());
  return *raw;
}

// The records are written straight to the store: going through the handlers would dominate
// the set-up. The baseline is taken and the vesting counter built before the measured block.
struct AuditWorld {
  AuditWorld(int64_t miners, int64_t sessions, int64_t intents)
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    check(host.beginBlock({.height = 499, .timeUnix = kBlockTime}));
    chain::Context ctx = host.blockContext();
    check(keeper.SetParams(ctx, DefaultParams()));
    chain::KVStore& kv = keeper.store(ctx);
    for (int64_t m = 0; m < miners; ++m) {
      v1::Miner miner;
      miner.set_miner_address(addressOf(fmt::format("miner-{}", m)));
      miner.set_status(std::string(kMinerActive));
      miner.set_stake("1000000000000000000000");
      if (m % 10 == 0) {
        miner.mutable_drain()->set_active(true);
        miner.mutable_drain()->set_escrow("5000000000000000000");
      }
      kv.set(minerKey(miner.miner_address()), encoded(miner));
    }
    for (int64_t s = 0; s < sessions; ++s) {
      v1::UploadSession session;
      session.set_session_id(SessionID(static_cast<uint64_t>(s + 1)));
      session.set_user(addressOf(fmt::format("user-{}", s % 100)));
      session.set_status(std::string(kSessionActive));
      session.set_fee_remaining("7000000000000000");
      if (s % 2 == 0) session.set_gas_account(addressOf(fmt::format("gas-{}", s)));
      kv.set(UploadSessionKey(session.session_id()), encoded(session));
    }
    for (int64_t i = 0; i < intents; ++i) {
      v1::Intent intent;
      intent.set_intent_id(fmt::format("intent_{:07d}", i));
      intent.set_user(addressOf(fmt::format("user-{}", i % 100)));
      intent.set_status(std::string(kIntentPending));
      intent.set_locked_fee("3000000000000000");
      intent.set_deadline_unix(kBlockTime + 3600 + i % 1000);
      if (i % 4 == 0) {
        intent.set_session_id(SessionID(1));
        intent.set_service_reserve("1000000000000000");
      }
      kv.set(intentKey(intent.intent_id()), encoded(intent));
      kv.set(uploadDeadlineKey(intent.deadline_unix(), intent.intent_id()), Bytes{});
    }
    auto vesting = EnsureVestingLiability(keeper, ctx);
    if (!vesting) check(fail(vesting.error()));
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.height = 500, .timeUnix = kBlockTime + 5}));
    check(CheckSolvency(keeper, host.blockContext()));  // the baseline
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.height = 1000, .timeUnix = kBlockTime + 2500}));
  }
  testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
};

void BM_SolvencyAuditBlock(benchmark::State& state) {
  AuditWorld& world = worldOf<AuditWorld>(state.range(0), state.range(1), state.range(2));
  const chain::Context block = world.host.blockContext();
  bool balanced = false;
  for (auto _ : state) {
    chain::Branch branch = block.CacheContext();
    check(CheckSolvencyIfDue(world.keeper, branch.ctx()));
    balanced = branch.ctx().events().events().empty();
  }
  if (!balanced) state.SkipWithError("the audit found a drift in an untouched world");
  state.counters["records"] =
      static_cast<double>(state.range(0) + state.range(1) + state.range(2));
}

BENCHMARK(BM_SolvencyAuditBlock)
    ->ArgNames({"miners", "sessions", "intents"})
    ->Args({10'000, 1'000, 10'000})
    ->Args({100'000, 10'000, 100'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::storage
