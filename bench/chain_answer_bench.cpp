// Decoding a chain node's JSON-RPC answer that carries an intent record as one base64 value:
// the plain parse against the one that copies long plain strings whole. 80 KB is an intent of
// about 500 assignments; 2.5 MB one of about 15,000 (a 10 GB file in 4 MiB shards, 4+2).
#include <benchmark/benchmark.h>

#include <string>

#include "util/json_bulk_strings.h"

namespace {

std::string answer(size_t valueBytes) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"response":{"code":0,"log":"","info":"",)"
         R"("index":"0","key":null,"value":")" +
         std::string(valueBytes, 'Q') + R"(","height":"1","codespace":""}}})";
}

template <bool kBulk>
void BM_ChainAnswerDecode(benchmark::State& state) {
  const std::string body = answer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto j = kBulk ? korvel::parseJsonWithBulkStrings(body) : nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

BENCHMARK(BM_ChainAnswerDecode<false>)
    ->Name("BM_ChainAnswerDecodePlain")
    ->Arg(80'000)
    ->Arg(2'500'000);
BENCHMARK(BM_ChainAnswerDecode<true>)
    ->Name("BM_ChainAnswerDecodeBulk")
    ->Arg(80'000)
    ->Arg(2'500'000);
