// Shard hash and one-leaf proof against a plain SHA-256 pass over the same bytes. The tree adds
// one node hash (128 bytes) and one padding block per leaf of 4096, about 6% more compression
// than the plain pass; hashing leaves two at a time on the SHA instructions more than makes up
// for it.

#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto/sha256.h"
#include "crypto/sha256_direct.h"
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

// Runs base() then candidate() in turn each iteration, so that load on the machine falls on both
// alike; the candidate's throughput over the base's.
template <class Base, class Candidate>
double ratioInTurn(benchmark::State& state, Base base, Candidate candidate) {
  double baseSeconds = 0;
  double candidateSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    base();
    const auto mid = std::chrono::steady_clock::now();
    candidate();
    const auto end = std::chrono::steady_clock::now();
    baseSeconds += std::chrono::duration<double>(mid - start).count();
    candidateSeconds += std::chrono::duration<double>(end - mid).count();
  }
  return candidateSeconds > 0 ? baseSeconds / candidateSeconds : 0;
}

// The tree against the plain pass over the same 64 MiB (at least 0.95 is the aim).
void BM_ShardHashAgainstPlainSha256(benchmark::State& state) {
  const Bytes& data = shard(64 << 20);
  state.counters["ratio_to_plain_sha256"] = ratioInTurn(
      state, [&] { benchmark::DoNotOptimize(korvel::sha256(data)); },
      [&] { benchmark::DoNotOptimize(korvel::storage::ShardHash(data)); });
  state.counters["sha_instructions"] = korvel::sha256DirectUsesCpu() ? 1 : 0;
}

// What a stored shard needs, the root and the plain digest of its CID: one pass against the two
// passes of ShardHash and a plain SHA-256, over the same 64 MiB.
void BM_ShardDigestsAgainstTwoPasses(benchmark::State& state) {
  const Bytes& data = shard(64 << 20);
  std::string root;
  korvel::Hash256 plain{};
  state.counters["ratio_to_two_passes"] = ratioInTurn(
      state,
      [&] {
        root = korvel::storage::ShardHash(data);
        plain = korvel::sha256(data);
      },
      [&] {
        const korvel::storage::ShardDigests both = korvel::storage::shardDigests(data);
        if (both.root != root || both.sha256 != plain) std::abort();
      });
}

BENCHMARK(BM_PlainSha256)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShardHash)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProofForLeaf)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShardHashAgainstPlainSha256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ShardDigestsAgainstTwoPasses)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
