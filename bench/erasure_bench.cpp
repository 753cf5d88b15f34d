// Erasure rebuild and encode of a 4 + 2 segment with 16 MiB shards, each beside raw ISA-L calls
// over the same bytes. Reconstruct also verifies the code: it computes the parity row it did not
// use and compares it with the stored shard, so it does more than the raw single-row decode. Ours
// rebuilds into a buffer leased from a shard buffer pool, as a caller that keeps buffers does;
// the NewBytes and FreshOutput pairs take the Reconstruct that fills the list with new buffers.
// The Paired benchmarks time both sides in the same iterations and report raw / ours, each ratio
// also on its own line at the end: against the raw decode into one kept buffer, against raw ISA-L
// doing the same rebuild and check into kept buffers (RawWithCheck), and against the raw decode
// into a new buffer each time (FreshOutput).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include "erasure/coder.h"
#include "erasure/galois.h"
#include "util/shard_buffer.h"

namespace {

using korvel::Bytes;
using korvel::BytesView;
using korvel::ShardBufferPool;
using korvel::erasure::Coder;
using korvel::erasure::Shard;

constexpr int kData = 4;
constexpr int kParity = 2;
constexpr size_t kShard = 16 << 20;
constexpr size_t kLost = 2;  // a data shard

struct Segment {
  std::vector<Shard> shards;
  Segment() {
    uint32_t x = 0x9e3779b9u;
    for (int i = 0; i < kData; ++i) {
      Bytes b(kShard);
      for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
      }
      shards.emplace_back(std::move(b));
    }
    auto coder = Coder::create(kData, kParity);
    if (!coder) std::abort();
    std::vector<BytesView> in;
    for (int i = 0; i < kData; ++i) in.emplace_back(*shards[i]);
    std::vector<Bytes> parity(kParity, Bytes(kShard));
    std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
    if (!coder->encode(in, out)) std::abort();
    for (auto& p : parity) shards.emplace_back(std::move(p));
  }
};

const Segment& segment() {
  static const Segment s;
  return s;
}

// The inverse of the rows of shards 0, 1, 3, 4 (the first four present), whose data pointers
// go to inputs.
korvel::erasure::Matrix decodeMatrix(std::vector<Shard>& shards, std::vector<uint8_t*>& inputs) {
  const auto matrix = korvel::erasure::encodingMatrix(kData, kParity);
  korvel::erasure::Matrix sub(kData, kData);
  size_t r = 0;
  for (size_t i = 0; r < kData; ++i) {
    if (i == kLost) continue;
    std::copy_n(matrix.row(i), kData, sub.cells.begin() + static_cast<ptrdiff_t>(r * kData));
    inputs.push_back(shards[i]->data());
    ++r;
  }
  const auto inv = korvel::erasure::invert(sub);
  if (!inv) std::abort();
  return *inv;
}

// The lost data shard alone, from its decode row.
struct RawDecode {
  std::vector<uint8_t> decodeRow;
  std::vector<uint8_t> tables = std::vector<uint8_t>(32 * kData);
  std::vector<uint8_t*> inputs;
  Bytes out = Bytes(kShard);
  explicit RawDecode(std::vector<Shard>& shards) {
    const auto inv = decodeMatrix(shards, inputs);
    decodeRow.assign(inv.row(kLost), inv.row(kLost) + kData);
  }
  void run() { decodeInto(out); }
  // Into a new buffer each time, as Reconstruct must make one for the missing entry.
  void runFresh() {
    Bytes fresh(kShard);
    decodeInto(fresh);
    benchmark::DoNotOptimize(fresh.data());
  }
  void decodeInto(Bytes& to) {
    ec_init_tables(kData, 1, decodeRow.data(), tables.data());
    uint8_t* o = to.data();
    ec_encode_data(static_cast<int>(kShard), kData, 1, tables.data(), inputs.data(), &o);
  }
};

// What Reconstruct does, in plain ISA-L: the lost shard and the unused parity shard in one
// pass from shards 0, 1, 3, 4, the latter into a kept buffer compared with the stored one.
struct RawDecodeAndCheck {
  std::vector<uint8_t> rows;
  std::vector<uint8_t> tables = std::vector<uint8_t>(32 * kData * 2);
  std::vector<uint8_t*> inputs;
  Bytes out = Bytes(kShard);
  Bytes check = Bytes(kShard);
  const uint8_t* stored = nullptr;
  explicit RawDecodeAndCheck(std::vector<Shard>& shards) {
    const auto inv = decodeMatrix(shards, inputs);
    const auto matrix = korvel::erasure::encodingMatrix(kData, kParity);
    korvel::erasure::Matrix last(1, kData);
    std::copy_n(matrix.row(kData + 1), kData, last.cells.begin());
    const auto checkRow = korvel::erasure::multiply(last, inv);
    rows.assign(inv.row(kLost), inv.row(kLost) + kData);
    rows.insert(rows.end(), checkRow.cells.begin(), checkRow.cells.end());
    stored = shards[kData + 1]->data();
  }
  void run() {
    ec_init_tables(kData, 2, rows.data(), tables.data());
    uint8_t* o[2] = {out.data(), check.data()};
    ec_encode_data(static_cast<int>(kShard), kData, 2, tables.data(), inputs.data(), o);
    if (std::memcmp(check.data(), stored, kShard) != 0) std::abort();
  }
};

struct RawEncode {
  std::vector<uint8_t> parityRows;
  std::vector<uint8_t> tables = std::vector<uint8_t>(32 * kData * kParity);
  std::vector<uint8_t*> inputs;
  std::vector<Bytes> out = std::vector<Bytes>(kParity, Bytes(kShard));
  std::vector<uint8_t*> outputs;
  explicit RawEncode(std::vector<Shard>& shards) {
    const auto matrix = korvel::erasure::encodingMatrix(kData, kParity);
    parityRows.assign(matrix.row(kData), matrix.row(kData) + kData * kParity);
    for (int i = 0; i < kData; ++i) inputs.push_back(shards[i]->data());
    for (auto& b : out) outputs.push_back(b.data());
  }
  void run() {
    ec_init_tables(kData, kParity, parityRows.data(), tables.data());
    ec_encode_data(static_cast<int>(kShard), kData, kParity, tables.data(), inputs.data(),
                   outputs.data());
  }
};

struct OurEncode {
  Coder coder = *Coder::create(kData, kParity);
  std::vector<BytesView> inputs;
  std::vector<Bytes> out = std::vector<Bytes>(kParity, Bytes(kShard));
  std::vector<std::span<uint8_t>> outputs;
  explicit OurEncode(const std::vector<Shard>& shards) {
    for (int i = 0; i < kData; ++i) inputs.emplace_back(*shards[i]);
    for (auto& b : out) outputs.emplace_back(b);
  }
  void run() {
    if (!coder.encode(inputs, outputs)) std::abort();
  }
};

// Reconstruct of the segment with the lost shard into a new buffer; dropped each time.
void rebuild(std::vector<Shard>& shards) {
  shards[kLost].reset();
  if (!korvel::erasure::Reconstruct(shards, kData, kParity)) std::abort();
  benchmark::DoNotOptimize(shards[kLost]->data());
}

// The same into a leased buffer, returned to the pool each time.
void rebuildLeased(const std::vector<Shard>& shards, ShardBufferPool& pool) {
  auto rebuilt = korvel::erasure::Reconstruct(std::span<const Shard>(shards), kData, kParity, pool);
  if (!rebuilt) std::abort();
  benchmark::DoNotOptimize((*rebuilt)[kLost].data());
}

std::vector<Shard> lossy() {
  auto shards = segment().shards;
  shards[kLost].reset();
  return shards;
}

void setBytes(benchmark::State& state) {
  // The segment's data bytes per iteration, the same measure for every benchmark here.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData *
                          static_cast<int64_t>(kShard));
}

void BM_RebuildReconstruct(benchmark::State& state) {
  auto shards = lossy();
  ShardBufferPool pool(kShard);
  for (auto _ : state) rebuildLeased(shards, pool);
  setBytes(state);
}

void BM_RebuildRawIsal(benchmark::State& state) {
  auto shards = lossy();
  RawDecode raw(shards);
  for (auto _ : state) {
    raw.run();
    benchmark::DoNotOptimize(raw.out.data());
  }
  setBytes(state);
}

void BM_EncodeCoder(benchmark::State& state) {
  auto shards = segment().shards;
  OurEncode ours(shards);
  for (auto _ : state) {
    ours.run();
    benchmark::DoNotOptimize(ours.out[0].data());
  }
  setBytes(state);
}

void BM_EncodeRawIsal(benchmark::State& state) {
  auto shards = segment().shards;
  RawEncode raw(shards);
  for (auto _ : state) {
    raw.run();
    benchmark::DoNotOptimize(raw.out[0].data());
  }
  setBytes(state);
}

using Clock = std::chrono::steady_clock;

// The last ratio of each paired benchmark, printed on lines of their own after the table.
std::map<std::string, double>& ratios() {
  static std::map<std::string, double> r;
  return r;
}

template <class Ours, class Raw>
void paired(benchmark::State& state, const char* name, Ours&& ours, Raw&& raw) {
  Clock::duration oursTime{}, rawTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    raw();
    auto t1 = Clock::now();
    ours();
    auto t2 = Clock::now();
    rawTime += t1 - t0;
    oursTime += t2 - t1;
  }
  const double bytes = static_cast<double>(state.iterations()) * kData * kShard;
  state.counters["ours_MiB/s"] =
      bytes / (1 << 20) / std::chrono::duration<double>(oursTime).count();
  state.counters["raw_MiB/s"] = bytes / (1 << 20) / std::chrono::duration<double>(rawTime).count();
  const double ratio = std::chrono::duration<double>(rawTime).count() /
                       std::chrono::duration<double>(oursTime).count();
  state.counters["ratio"] = ratio;
  ratios()[name] = ratio;
}

// Goal: a ratio of at least 0.8.
void BM_RebuildPaired(benchmark::State& state) {
  auto shards = lossy();
  RawDecode raw(shards);
  ShardBufferPool pool(kShard);
  paired(
      state, "BM_RebuildPaired", [&] { rebuildLeased(shards, pool); }, [&] { raw.run(); });
}

void BM_RebuildPairedRawWithCheck(benchmark::State& state) {
  auto shards = lossy();
  auto full = segment().shards;
  RawDecodeAndCheck raw(full);
  ShardBufferPool pool(kShard);
  paired(
      state, "BM_RebuildPairedRawWithCheck", [&] { rebuildLeased(shards, pool); },
      [&] { raw.run(); });
}

void BM_RebuildPairedNewBytes(benchmark::State& state) {
  auto shards = lossy();
  RawDecode raw(shards);
  paired(
      state, "BM_RebuildPairedNewBytes", [&] { rebuild(shards); }, [&] { raw.run(); });
}

void BM_RebuildPairedFreshOutput(benchmark::State& state) {
  auto shards = lossy();
  RawDecode raw(shards);
  paired(
      state, "BM_RebuildPairedFreshOutput", [&] { rebuild(shards); }, [&] { raw.runFresh(); });
}

void BM_EncodePaired(benchmark::State& state) {
  auto shards = segment().shards;
  OurEncode ours(shards);
  RawEncode raw(shards);
  paired(
      state, "BM_EncodePaired", [&] { ours.run(); }, [&] { raw.run(); });
}

BENCHMARK(BM_RebuildReconstruct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildRawIsal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildPaired)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildPairedRawWithCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildPairedNewBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildPairedFreshOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeCoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRawIsal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePaired)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, ratio] : ratios()) std::printf("%s ratio: %.3f\n", name.c_str(), ratio);
  return 0;
}
