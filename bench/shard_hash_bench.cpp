// Shard hash and one-leaf proof against a plain SHA-256 pass over the same bytes. The tree adds
// one node hash (128 bytes) per leaf of 4096 and the per-leaf digest set-up, so its throughput
// should stay close to the plain pass.

#include <cstdlib>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "x/storage/types/shard_merkle.h"

namespace {

using korvel::Bytes;

Bytes makeShard(size_t n) {
  Bytes data(n);
  uint32_t x = 0x9e3779b9u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return data;
}

const Bytes& shard(size_t n) {
  static const Bytes oneMiB = makeShard(1 << 20);
  static const Bytes sixtyFourMiB = makeShard(64 << 20);
  return n == (1u << 20) ? oneMiB : sixtyFourMiB;
}

void BM_PlainSha256(benchmark::State& state) {
  const Bytes& data = shard(static_cast<size_t>(state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) std::abort();
  unsigned char out[32];
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_ShardHash(benchmark::State& state) {
  const Bytes& data = shard(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string root = korvel::storage::ShardHash(data);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

// One leaf in the middle: leaf hash, path and root in a single pass over the shard.
void BM_ProofForLeaf(benchmark::State& state) {
  const Bytes& data = shard(static_cast<size_t>(state.range(0)));
  const int64_t leaf = static_cast<int64_t>(data.size() / 4096 / 2);
  for (auto _ : state) {
    auto proof = korvel::storage::BuildMerkleProofForLeaf(data, 4096, leaf);
    benchmark::DoNotOptimize(proof);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_PlainSha256)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShardHash)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProofForLeaf)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
