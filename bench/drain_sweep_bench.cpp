// The repair and drain work of one end of block. The sweep "repair-tasks" reads at most 64 due
// entries of the deadline index, so its cost should not grow with the number of overdue tasks;
// the sweep "miner-drain-schedule" creates at most 256 tasks per block over all draining miners
// and looks at no more than 4096 receipt entries per round, so with 100 draining miners its
// cost should not grow with the receipts each holds. The drain completion step reads every
// draining miner's record once per block.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "chain/address.h"
#include "crypto/sha256.h"
#include "testing/chain_host/chain_host.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/repair/drain_rounds.h"
#include "x/storage/keeper/repair/drain_settlement.h"
#include "x/storage/keeper/repair/repair_sweep.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/types/deal_records.h"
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

struct Host {
  Host()
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    check(host.beginBlock({.timeUnix = kBlockTime}));
    check(keeper.SetParams(host.blockContext(), DefaultParams()));
  }
  void commitAndOpen(int64_t time) {
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = time}));
  }
  testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
};

// overdue live tasks, all due before the block.
struct RepairWorld : Host {
  explicit RepairWorld(int64_t overdue) {
    chain::Context ctx = host.blockContext();
    for (int64_t i = 0; i < overdue; ++i) {
      v1::RepairTask t;
      t.set_task_id(fmt::format("intent_{:07d}:0:0", i));
      t.set_intent_id(fmt::format("intent_{:07d}", i));
      t.set_reason(std::string(kRepairProofTimeout));
      t.set_status(std::string(kRepairPending));
      t.set_deadline_unix(kBlockTime - 1 - i % 1000);
      check(SetRepairTask(keeper, ctx, t));
    }
    commitAndOpen(kBlockTime + 60);
  }
};

// miners draining miners due now, each holding receipts shards of one live deal. The receipts
// and their index entries are written directly: appending them one by one through the receipt
// accounting would dominate the set-up.
struct DrainWorld : Host {
  DrainWorld(int64_t miners, int64_t receipts) {
    chain::Context ctx = host.blockContext();
    for (int64_t m = 0; m < miners; ++m) {
      const std::string address = addressOf(fmt::format("drain-miner-{}", m));
      v1::Miner miner;
      miner.set_miner_address(address);
      miner.set_status(std::string(kMinerActive));
      miner.set_capacity_bytes(1ull << 40);
      miner.set_stored_bytes(static_cast<uint64_t>(receipts) * 100'000);
      miner.set_used_bytes(miner.stored_bytes());
      miner.set_stake("1000000000000000000000");
      v1::MinerDrain& d = *miner.mutable_drain();
      d.set_active(true);
      d.set_escrow("1000000000000000000000");
      d.set_fee_per_gib("200000000000000000");
      d.set_min_task_fee("50000000000000000");
      d.set_next_round_unix(kBlockTime);
      check(keeper.SetMiner(ctx, miner));
      check(keeper.indexes().drainingMiners.set(ctx, address));
      v1::Intent intent;
      intent.set_intent_id(fmt::format("intent_drain_{:03d}", m));
      intent.set_user(addressOf("user"));
      intent.set_status(std::string(kIntentFinalized));
      intent.set_storage_status(std::string(kStorageActive));
      check(keeper.SetIntent(ctx, intent));
      for (int64_t r = 0; r < receipts; ++r) {
        v1::MinerReceipt receipt;
        receipt.set_intent_id(intent.intent_id());
        receipt.set_segment_index(static_cast<int32_t>(r));
        receipt.set_shard_index(0);
        receipt.set_miner_address(address);
        receipt.set_shard_hash(fmt::format("{:064x}", r));
        receipt.set_shard_size(100'000);
        receipt.set_leaf_size(4096);
        auto raw = encodeStored(receipt);
        if (!raw) check(fail(raw.error()));
        keeper.store(ctx).set(receiptKey(intent.intent_id(), static_cast<int32_t>(r), 0), *raw);
        check(keeper.indexes().receiptsByMiner.set(
            ctx, {address, ReceiptSlot{intent.intent_id(), static_cast<uint32_t>(r), 0}}));
      }
    }
    commitAndOpen(kBlockTime + 5);
  }
};

void BM_RepairTaskSweepBlock(benchmark::State& state) {
  RepairWorld& world = worldOf<RepairWorld>(state.range(0));
  const chain::Context block = world.host.blockContext();
  for (auto _ : state) {
    chain::Branch branch = block.CacheContext();
    check(SweepRepairTasks(world.keeper, branch.ctx(), block.blockTimeUnix()));
  }
}

BENCHMARK(BM_RepairTaskSweepBlock)
    ->ArgName("overdue_tasks")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// The two drain steps of one block: the rounds, then the completion step.
void BM_DrainScheduleBlock(benchmark::State& state) {
  DrainWorld& world = worldOf<DrainWorld>(state.range(0), state.range(1));
  const chain::Context block = world.host.blockContext();
  int64_t created = 0;
  for (auto _ : state) {
    chain::Branch branch = block.CacheContext();
    check(SweepMinerDrains(world.keeper, branch.ctx(), block.blockTimeUnix()));
    check(CompleteDueMinerDrains(world.keeper, branch.ctx(), block.blockTimeUnix()));
    state.PauseTiming();
    created = 0;
    for (const auto& e : branch.ctx().events().events()) {
      if (e.type == "korvel.storage.miner_drain_round") created += std::stoll(*e.find("created"));
    }
    state.ResumeTiming();
  }
  state.counters["tasks_created"] = static_cast<double>(created);
}

BENCHMARK(BM_DrainScheduleBlock)
    ->ArgNames({"miners", "receipts_each"})
    ->Args({100, 1'000})
    ->Args({100, 10'000})
    ->Args({100, 100'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::storage
