// The module store under the access patterns of the chain modules: point reads and writes in
// a block branch over committed state, prefix scans in a branch (with writes during the scan),
// and the commit of a branch. Costs should grow linearly with the work (O(log n) per point
// operation, O(k) per scan of k keys).

#include <benchmark/benchmark.h>

#include <string>

#include "chain/cache_store.h"
#include "chain/mem_store.h"
#include "util/endian.h"

namespace korvel::chain {
namespace {

// 0x01 | BE64(i): keys of one prefix, as a module's records lie.
Bytes key(uint8_t prefix, uint64_t i) {
  Bytes k;
  k.reserve(9);
  k.push_back(prefix);
  putBE64(k, i);
  return k;
}

const Bytes kValue(120, 0xab);  // about the size of a small protobuf record

void fill(MemStore& s, uint8_t prefix, int64_t n) {
  for (int64_t i = 0; i < n; ++i) s.set(key(prefix, static_cast<uint64_t>(i)), kValue);
}

void BM_PointReadInBranch(benchmark::State& state) {
  MemStore base;
  fill(base, 0x01, state.range(0));
  CacheStore block(base);
  CacheStore tx(block);
  uint64_t i = 0;
  for (auto _ : state) {
    auto v = tx.get(key(0x01, i++ % static_cast<uint64_t>(state.range(0))));
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PointReadInBranch)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Complexity(benchmark::oLogN);

void BM_PointWriteInBranch(benchmark::State& state) {
  MemStore base;
  fill(base, 0x01, state.range(0));
  CacheStore block(base);
  uint64_t i = 0;
  for (auto _ : state) {
    block.set(key(0x02, i++), kValue);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PointWriteInBranch)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Complexity(benchmark::oLogN);

// A scan of a whole prefix of k keys in a tx branch over a block branch over committed state;
// a tenth of the keys are overwritten in the block branch, so the scan merges layers.
void BM_PrefixScanInBranch(benchmark::State& state) {
  const int64_t k = state.range(0);
  MemStore base;
  fill(base, 0x01, k);
  fill(base, 0x02, 1000);  // a neighbouring prefix the scan must not touch
  CacheStore block(base);
  for (int64_t i = 0; i < k; i += 10) block.set(key(0x01, static_cast<uint64_t>(i)), kValue);
  CacheStore tx(block);
  Bytes start{0x01}, end{0x02};
  for (auto _ : state) {
    int64_t n = 0;
    for (auto it = tx.iterator(start, end); it->valid(); it->next()) {
      benchmark::DoNotOptimize(it->value().data());
      ++n;
    }
    if (n != k) state.SkipWithError("scan saw the wrong number of keys");
  }
  state.SetItemsProcessed(state.iterations() * k);
  state.SetComplexityN(k);
}
BENCHMARK(BM_PrefixScanInBranch)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Complexity(benchmark::oN);

// The same scan while every visited key is rewritten in the branch (the snapshot keeps the
// walk defined).
void BM_PrefixScanWritingEachKey(benchmark::State& state) {
  const int64_t k = state.range(0);
  MemStore base;
  fill(base, 0x01, k);
  Bytes start{0x01}, end{0x02};
  for (auto _ : state) {
    CacheStore tx(base);
    for (auto it = tx.iterator(start, end); it->valid(); it->next()) {
      tx.set(it->key(), it->value().first(10));
    }
    benchmark::DoNotOptimize(tx.pendingWrites());
  }
  state.SetItemsProcessed(state.iterations() * k);
  state.SetComplexityN(k);
}
BENCHMARK(BM_PrefixScanWritingEachKey)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Complexity(benchmark::oNLogN);

// Committing a branch of m writes into a store of 10^5 keys.
void BM_BranchCommit(benchmark::State& state) {
  const int64_t m = state.range(0);
  MemStore base;
  fill(base, 0x01, 100000);
  for (auto _ : state) {
    state.PauseTiming();
    auto block = std::make_unique<CacheStore>(base);
    for (int64_t i = 0; i < m; ++i) block->set(key(0x03, static_cast<uint64_t>(i)), kValue);
    state.ResumeTiming();
    block->write();
    state.PauseTiming();
    block.reset();
    for (int64_t i = 0; i < m; ++i) base.remove(key(0x03, static_cast<uint64_t>(i)));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * m);
  state.SetComplexityN(m);
}
BENCHMARK(BM_BranchCommit)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

}  // namespace
}  // namespace korvel::chain
