// A 64 MiB stream over loopback through Noise + yamux between two of our hosts, measured next
// to a plain TCP copy of the same bytes in the same run; the same stream over QUIC next to the
// Noise + yamux one; the memory an idle connection holds;
// and the single-core ChaCha20-Poly1305 speed of full Noise frames, the ceiling of the stream.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>

#include <benchmark/benchmark.h>

#include "crypto/chacha20poly1305.h"
#include "libp2p/host/host.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/loopback_pair.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"

namespace korvel::libp2p {
namespace {

constexpr size_t kTotal = 64 * 1024 * 1024;
constexpr size_t kChunk = 256 * 1024;
constexpr std::string_view kSink = "/korvel/bench/sink/1.0.0";

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One core's ChaCha20-Poly1305 rate over full Noise frames (65,519-byte plaintext): binary
// megabytes per second of this thread's CPU time, since on a shared machine the wall clock also
// counts the time other processes had the core. 0 when the cipher fails.
double aeadMiBPerCpuSecond(bool open, size_t frames) {
  constexpr size_t kPlain = 65519;
  ChaCha20Poly1305::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) return 0;
  ChaCha20Poly1305::Nonce nonce{};
  Bytes msg(kPlain + ChaCha20Poly1305::kTagSize);
  for (size_t i = 0; i < kPlain; ++i) msg[i] = static_cast<uint8_t>(i * 7);
  // Open checks a tag, so every round opens the same sealed message under the same nonce.
  auto sealed = aead->seal(nonce, {}, BytesView(msg).first(kPlain));
  if (!sealed) return 0;
  const double start = threadCpuSeconds();
  for (size_t i = 0; i < frames; ++i) {
    auto r = open ? aead->open(nonce, {}, *sealed, msg)
                  : aead->seal(nonce, {}, BytesView(msg).first(kPlain), msg);
    if (!r) return 0;
    benchmark::DoNotOptimize(msg.data());
  }
  const double cpu = threadCpuSeconds() - start;
  return cpu > 0 ? static_cast<double>(frames * kPlain) / (1024.0 * 1024.0) / cpu : 0;
}

const Bytes& chunk() {
  static const Bytes b = [] {
    Bytes out(kChunk);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 131);
    return out;
  }();
  return b;
}

template <class S>
Task<Result<size_t>> drain(std::shared_ptr<S> s) {
  std::array<uint8_t, 64 * 1024> buf{};
  size_t total = 0;
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      if (isNetError(n.error(), NetErrc::kEof)) co_return total;
      co_return fail(n.error());
    }
    total += *n;
  }
}

template <class S>
Task<Result<>> send(std::shared_ptr<S> s) {
  for (size_t off = 0; off < kTotal; off += kChunk) {
    if (auto w = co_await s->write(chunk()); !w) co_return w;
  }
  co_return Result<>{};
}

// Reads to the end, then answers with one byte so the sender knows all arrived.
Task<void> sinkHandler(std::shared_ptr<Stream> s) {
  auto n = co_await drain(s);
  if (n && *n == kTotal) {
    uint8_t ack = 1;
    co_await s->write(BytesView(&ack, 1));
  }
  co_await s->close();
}

double plainCopySeconds(IoThreads& io) {
  auto pair = runSync(io.executor(), loopbackPair(io.executor()));
  if (!pair) return 0;
  auto [a, b] = *pair;
  auto start = Clock::now();
  auto reader = asio::co_spawn(io.executor(), drain(b), asio::use_future);
  runSync(io.executor(), send(a));
  runSync(io.executor(), a->close());
  auto got = reader.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  runSync(io.executor(), b->close());
  return got && *got == kTotal ? secs : 0;
}

std::shared_ptr<Host> makeHost(IoThreads& io, bool quic = false) {
  HostConfig cfg(*PrivateKey::generateEd25519());
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  if (quic) {
    cfg.enableQuic = true;
    cfg.listenAddrs.push_back(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  }
  cfg.identifyOnConnect = false;
  auto host = *Host::create(io.executor(), cfg);
  (void)runSync(io.executor(), host->listen());
  return host;
}

Task<Result<>> sendAndWaitAck(std::shared_ptr<Stream> s) {
  if (auto r = co_await send(s); !r) co_return r;
  if (auto r = co_await s->closeWrite(); !r) co_return r;
  std::array<uint8_t, 1> ack{};
  auto n = co_await s->readSome(ack);
  if (!n) co_return fail(n.error());
  co_return Result<>{};
}

void BM_NoiseYamuxStream64MiB(benchmark::State& state) {
  IoThreads io(2);
  auto server = makeHost(io);
  auto client = makeHost(io);
  server->setStreamHandler(std::string(kSink),
                           [](std::shared_ptr<Stream> s) { return sinkHandler(std::move(s)); });
  auto connected = runSync(io.executor(),
                           client->connect(withPeerId(server->listenAddrs().at(0), server->id())));
  if (!connected) {
    state.SkipWithError(connected.error().text().c_str());
    return;
  }
  double plainTotal = 0;
  double p2pTotal = 0;
  double plainCpu = 0;
  double p2pCpu = 0;
  double sealRate = 0;
  double openRate = 0;
  for (auto _ : state) {
    std::vector<std::string> protos = {std::string(kSink)};
    // 64 MiB of each, the same bytes as the stream carries.
    sealRate += aeadMiBPerCpuSecond(false, kTotal / 65519);
    openRate += aeadMiBPerCpuSecond(true, kTotal / 65519);
    const double cpuStart = processCpuSeconds();
    auto start = Clock::now();
    auto st = runSync(io.executor(), client->newStream(server->id(), protos));
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    auto r = runSync(io.executor(), sendAndWaitAck(*st));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    state.SetIterationTime(secs);
    p2pTotal += secs;
    const double cpuMid = processCpuSeconds();
    p2pCpu += cpuMid - cpuStart;
    plainTotal += plainCopySeconds(io);
    plainCpu += processCpuSeconds() - cpuMid;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  if (p2pTotal > 0 && plainTotal > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_tcp_MiB/s"] = n * 64 / plainTotal;
    state.counters["noise_yamux_MiB/s"] = n * 64 / p2pTotal;
    // Throughput relative to the plain copy, for reference beside the crypto ratio below.
    state.counters["ratio_to_plain_tcp"] = plainTotal / p2pTotal;
    // One core's seal and open rates, measured in each iteration beside the stream; the stream
    // relative to the lower of them (goal: at least 0.8).
    const double cryptoCore = std::min(sealRate, openRate) / n;
    state.counters["seal_core_MiB/s"] = sealRate / n;
    state.counters["open_core_MiB/s"] = openRate / n;
    if (cryptoCore > 0) state.counters["ratio_to_crypto_core"] = (n * 64 / p2pTotal) / cryptoCore;
    // Each ratio on a line of its own as well, apart from the counters' table.
    std::printf("BM_NoiseYamuxStream64MiB ratio_to_plain_tcp %.3f\n", plainTotal / p2pTotal);
    if (cryptoCore > 0) {
      std::printf("BM_NoiseYamuxStream64MiB ratio_to_crypto_core %.3f\n",
                  (n * 64 / p2pTotal) / cryptoCore);
    }
    // CPU time of the whole process (both ends, all threads) per 64 MiB. Both ends share this
    // process and its two I/O threads: a copy whose CPU time is close to its wall time kept only
    // one core busy, and on a busy machine the ratio above tends to the ratio of these two.
    state.counters["plain_tcp_cpu_ms"] = plainCpu * 1e3 / n;
    state.counters["noise_yamux_cpu_ms"] = p2pCpu * 1e3 / n;
  }
  runSync(io.executor(), client->close());
  runSync(io.executor(), server->close());
}
BENCHMARK(BM_NoiseYamuxStream64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One 64 MiB stream over QUIC and one over Noise + yamux on TCP, to the same server in the
// same iteration, each on a client of its own that knows only that one address.
void BM_QuicStream64MiB(benchmark::State& state) {
  IoThreads io(2);
  auto server = makeHost(io, true);
  auto overQuic = makeHost(io, true);
  auto overTcp = makeHost(io);
  server->setStreamHandler(std::string(kSink),
                           [](std::shared_ptr<Stream> s) { return sinkHandler(std::move(s)); });
  const auto addrs = server->listenAddrs();
  PeerInfo quicInfo{server->id(), {addrs.at(1)}};
  PeerInfo tcpInfo{server->id(), {addrs.at(0)}};
  auto q = runSync(io.executor(), overQuic->connect(quicInfo));
  auto t = runSync(io.executor(), overTcp->connect(tcpInfo));
  if (!q || !t) {
    state.SkipWithError(!q ? q.error().text().c_str() : t.error().text().c_str());
    return;
  }
  auto once = [&](const std::shared_ptr<Host>& client) -> double {
    std::vector<std::string> protos = {std::string(kSink)};
    auto start = Clock::now();
    auto st = runSync(io.executor(), client->newStream(server->id(), protos));
    if (!st) return 0;
    auto r = runSync(io.executor(), sendAndWaitAck(*st));
    return r ? std::chrono::duration<double>(Clock::now() - start).count() : 0;
  };
  double quicTotal = 0;
  double tcpTotal = 0;
  double quicCpu = 0;
  double tcpCpu = 0;
  for (auto _ : state) {
    const double cpuStart = processCpuSeconds();
    const double quicSecs = once(overQuic);
    const double cpuMid = processCpuSeconds();
    const double tcpSecs = once(overTcp);
    quicCpu += cpuMid - cpuStart;
    tcpCpu += processCpuSeconds() - cpuMid;
    if (quicSecs == 0 || tcpSecs == 0) {
      state.SkipWithError("a stream failed");
      break;
    }
    state.SetIterationTime(quicSecs);
    quicTotal += quicSecs;
    tcpTotal += tcpSecs;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  if (quicTotal > 0 && tcpTotal > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["quic_MiB/s"] = n * 64 / quicTotal;
    state.counters["noise_yamux_MiB/s"] = n * 64 / tcpTotal;
    // Goal: at least 0.5.
    state.counters["quic_to_noise_yamux"] = tcpTotal / quicTotal;
    std::printf("quic_to_noise_yamux %.3f\n", tcpTotal / quicTotal);
    // CPU time of the whole process (both ends) per 64 MiB: what each packet costs, apart from
    // how long the stream waited on the window.
    state.counters["quic_cpu_ms"] = quicCpu * 1e3 / n;
    state.counters["noise_yamux_cpu_ms"] = tcpCpu * 1e3 / n;
  }
  runSync(io.executor(), overQuic->close());
  runSync(io.executor(), overTcp->close());
  runSync(io.executor(), server->close());
}
BENCHMARK(BM_QuicStream64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IdleConnectionMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    IoThreads io(2);
    auto server = makeHost(io);
    std::vector<std::shared_ptr<Host>> clients;
    for (int i = 0; i < n; ++i) clients.push_back(makeHost(io));
    auto target = withPeerId(server->listenAddrs().at(0), server->id());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t before = mallinfo2().uordblks;
    for (auto& c : clients) (void)runSync(io.executor(), c->connect(target));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t after = mallinfo2().uordblks;
    state.counters["heap_bytes_per_idle_conn_both_ends"] =
        static_cast<double>(after - before) / static_cast<double>(n);
    for (auto& c : clients) runSync(io.executor(), c->close());
    runSync(io.executor(), server->close());
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seal or open one full Noise frame's plaintext (65,519 bytes) per iteration, on one thread.
void BM_ChaCha20Poly1305(benchmark::State& state) {
  const bool open = state.range(0) == 1;
  constexpr size_t kPlain = 65519;
  ChaCha20Poly1305::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) {
    state.SkipWithError(aead.error().text().c_str());
    return;
  }
  ChaCha20Poly1305::Nonce nonce{};
  Bytes msg(kPlain + ChaCha20Poly1305::kTagSize);
  for (size_t i = 0; i < kPlain; ++i) msg[i] = static_cast<uint8_t>(i * 7);
  // Open checks a tag, so every round opens the same sealed message under the same nonce.
  Bytes sealed = *aead->seal(nonce, {}, BytesView(msg).first(kPlain));
  const double cpuStart = threadCpuSeconds();
  for (auto _ : state) {
    if (open) {
      auto r = aead->open(nonce, {}, sealed, msg);
      if (!r) state.SkipWithError("open failed");
    } else {
      auto r = aead->seal(nonce, {}, BytesView(msg).first(kPlain), msg);
      if (!r) state.SkipWithError("seal failed");
    }
    benchmark::DoNotOptimize(msg.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain));
  // Decimal megabytes per second of this thread's CPU time: on a shared machine the wall clock
  // also counts the time other processes had the core.
  const double cpu = threadCpuSeconds() - cpuStart;
  if (cpu > 0)
    state.counters["MB/s"] = static_cast<double>(state.iterations()) * kPlain / 1e6 / cpu;
  state.SetLabel(open ? "open" : "seal");
}
BENCHMARK(BM_ChaCha20Poly1305)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::libp2p
