// A 64 MiB shard fetched over loopback from a ShardServer with an in-memory fetcher, next to
// the raw host stream throughput of the same bytes in the same run; and a 64 MiB upload over
// the upload protocol to an in-memory handler.

#include <array>

#include <benchmark/benchmark.h>

#include "libp2p/host/host.h"
#include "libp2p/io/framed.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "p2pnet/shard_server.h"
#include "p2pnet/upload_client.h"
#include "p2pnet/upload_server.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {
namespace {

using libp2p::Clock;
using libp2p::Host;
using libp2p::Stream;
using libp2p::Task;

constexpr size_t kTotal = 64 * 1024 * 1024;
constexpr std::string_view kRaw = "/korvel/bench/raw/1.0.0";

const Bytes& shard() {
  static const Bytes b = [] {
    Bytes out(kTotal);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 131);
    return out;
  }();
  return b;
}

std::shared_ptr<Host> makeHost(libp2p::IoThreads& io) {
  libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
  cfg.listenAddrs = {*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  cfg.identifyOnConnect = false;
  auto host = *Host::create(io.executor(), cfg);
  (void)libp2p::runSync(io.executor(), host->listen());
  return host;
}

// firstByte (when given) is set when the first bytes arrive.
Task<Result<size_t>> drain(std::shared_ptr<Stream> s, Clock::time_point* firstByte = nullptr) {
  std::vector<uint8_t> buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (n && total == 0 && firstByte) *firstByte = Clock::now();
    if (!n) {
      if (libp2p::isNetError(n.error(), libp2p::NetErrc::kEof)) co_return total;
      co_return fail(n.error());
    }
    total += *n;
  }
}

// The raw case: the server writes the bytes in one write as soon as the stream opens.
Task<void> rawHandler(std::shared_ptr<Stream> s) {
  (void)co_await s->write(shard());
  co_await s->close();
}

Task<Result<size_t>> fetchShard(std::shared_ptr<Stream> s, std::string request,
                                Clock::time_point* firstByte) {
  if (auto w = co_await libp2p::writeFramed(*s, asBytes(request)); !w) co_return fail(w.error());
  co_return co_await drain(s, firstByte);
}

double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ShardFetch64MiB(benchmark::State& state) {
  libp2p::IoThreads io(2);
  auto server = makeHost(io);
  auto client = makeHost(io);
  const std::string root = storage::ShardHash(shard());
  auto shards = *NewShardServer(
      server, [](const Context&, const ShardRequest&) -> Result<Bytes> { return shard(); });
  server->setStreamHandler(std::string(kRaw),
                           [](std::shared_ptr<Stream> s) { return rawHandler(std::move(s)); });
  (void)libp2p::runSync(io.executor(), client->connect(libp2p::withPeerId(
                                           server->listenAddrs().at(0), server->id())));
  // By hash the Merkle check of the whole shard (on a worker) is part of the figure; by CID
  // only a flat sha256 is.
  const std::string byRoot = state.range(0) == 0
                                 ? R"({"hash":")" + root + R"("})"
                                 : R"({"cid":")" + libp2p::Cid::rawSha256(shard()).toString() + R"("})";
  double rawTotal = 0;
  double fetchTotal = 0;
  double transferTotal = 0;  // from the status byte to the end: the protocol's own write
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto st = *libp2p::runSync(io.executor(),
                               client->newStream(server->id(), {std::string(kShardProtocol)}));
    Clock::time_point status{};
    auto got = libp2p::runSync(io.executor(), fetchShard(st, byRoot, &status));
    const double secs = seconds(t0);
    transferTotal += std::chrono::duration<double>(Clock::now() - status).count();
    if (!got || *got != kTotal + 1) {
      state.SkipWithError("fetch failed");
      break;
    }
    state.SetIterationTime(secs);
    fetchTotal += secs;

    t0 = Clock::now();
    auto raw = *libp2p::runSync(io.executor(), client->newStream(server->id(), {std::string(kRaw)}));
    auto n = libp2p::runSync(io.executor(), drain(raw));
    rawTotal += seconds(t0);
    if (!n || *n != kTotal) {
      state.SkipWithError("raw stream failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  if (fetchTotal > 0 && rawTotal > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_stream_MiB/s"] = n * 64 / rawTotal;
    state.counters["shard_fetch_MiB/s"] = n * 64 / fetchTotal;
    // The whole exchange includes the fetcher's copy and the shard check on a worker.
    state.counters["ratio_to_raw"] = rawTotal / fetchTotal;
    state.counters["transfer_MiB/s"] = n * 64 / transferTotal;
    state.counters["transfer_ratio_to_raw"] = rawTotal / transferTotal;  // goal: at least 0.8
  }
  shards->Close();
  libp2p::runSync(io.executor(), client->close());
  libp2p::runSync(io.executor(), server->close());
}
BENCHMARK(BM_ShardFetch64MiB)->ArgName("by_cid")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ShardUpload64MiB(benchmark::State& state) {
  libp2p::IoThreads io(2);
  auto server = makeHost(io);
  auto client = makeHost(io);
  auto uploads = *NewShardUploadServer(
      server, [](const UploadCall&, std::string_view, Bytes body, int64_t,
                 bool) -> Result<std::string> {
        return R"({"received":)" + std::to_string(body.size()) + "}";
      });
  const auto addrs = server->listenAddrs();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = UploadShardChunk(Context{}, client, server->id(), addrs, R"({"intent_id":"x"})",
                              shard(), 0, true);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    state.SetIterationTime(seconds(t0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  uploads->Close();
  libp2p::runSync(io.executor(), client->close());
  libp2p::runSync(io.executor(), server->close());
}
BENCHMARK(BM_ShardUpload64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace korvel::p2pnet
