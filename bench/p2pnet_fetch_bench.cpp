// A 64 MiB shard fetched over loopback from a ShardServer that reads and checks it from a shard
// store on disk, by a reader that checks it too, next to the raw host stream throughput of the
// same bytes in the same run; and a 64 MiB upload over
// the upload protocol to an in-memory handler.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <benchmark/benchmark.h>

#include "cmd/korvel-miner/shard_network/shard_fetcher.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "crypto/sha256.h"
#include "libp2p/host/host.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/multiformats/cid.h"
#include "p2pnet/shard_server.h"
#include "p2pnet/upload_client.h"
#include "p2pnet/upload_server.h"
#include "p2pnet/verify_shard.h"
#include "util/hex.h"
#include "util/shard_buffer.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {
namespace {

using libp2p::Clock;
using libp2p::Host;
using libp2p::Stream;
using libp2p::Task;

constexpr size_t kTotal = 64 * 1024 * 1024;
constexpr std::string_view kRaw = "/korvel/bench/raw/1.0.0";
constexpr std::string_view kIntent = "bench-intent";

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

// A reader as a peer would write one: the reply lands in a reused buffer and is checked while
// it arrives, each piece hashed on another thread (or inline) while the next one is read.
class CheckingReader {
 public:
  explicit CheckingReader(bool overlap) : overlap_(overlap) {}
  ~CheckingReader() { hashing_.join(); }

  // The shard's bytes after status 0, checked against the request's hash and cid.
  Result<BytesView> fetch(libp2p::IoThreads& io, Host& client, const libp2p::PeerId& server,
                          const std::string& hash, const std::string& cid,
                          Clock::time_point* status) {
    verifier_.emplace(hash, cid);
    hashed_ = 0;
    auto st =
        libp2p::runSync(io.executor(), client.newStream(server, {std::string(kShardProtocol)}));
    if (!st) return fail(st.error());
    const std::string request =
        cid.empty() ? R"({"hash":")" + hash + R"("})" : R"({"cid":")" + cid + R"("})";
    auto got = libp2p::runSync(io.executor(), receive(*st, request, status));
    if (got) hashUpTo(*got);
    // After the pieces already queued, so none of them outlives this call.
    std::promise<Result<void>> done;
    boost::asio::post(hashing_, [&] { done.set_value(verifier_->finish()); });
    auto checked = done.get_future().get();
    if (!got) return fail(got.error());
    if (!checked) return fail(checked.error());
    return BytesView(buffer_.data(), *got);
  }

 private:
  Task<Result<size_t>> receive(std::shared_ptr<Stream> s, std::string request,
                               Clock::time_point* status) {
    if (auto w = co_await libp2p::writeFramed(*s, asBytes(request)); !w) co_return fail(w.error());
    std::array<uint8_t, 1> code{};
    auto n = co_await s->readSome(code);
    if (!n || *n != 1 || code[0] != 0) co_return fail("no shard");
    *status = Clock::now();
    size_t total = 0;
    for (;;) {
      if (total == buffer_.size()) co_return fail("shard too large");
      auto r = co_await s->readSome(buffer_.span().subspan(total));
      if (!r) {
        if (libp2p::isNetError(r.error(), libp2p::NetErrc::kEof)) co_return total;
        co_return fail(r.error());
      }
      total += *r;
      // Whole pairs of leaves, so the tree hashes them two at a time straight from the buffer.
      if (total - hashed_ >= kHashPiece)
        hashUpTo(total - (total - hashed_) % static_cast<size_t>(2 * storage::kShardLeafSize));
    }
  }

  void hashUpTo(size_t end) {
    const BytesView piece(buffer_.data() + hashed_, end - hashed_);
    hashed_ = end;
    if (piece.empty()) return;
    if (overlap_) {
      boost::asio::post(hashing_, [this, piece] { verifier_->update(piece); });
    } else {
      verifier_->update(piece);
    }
  }

  static constexpr size_t kHashPiece = 256 * 1024;
  const bool overlap_;
  ShardBufferPool pool_{2 * kTotal};
  ShardBuffer buffer_ = pool_.acquire(static_cast<size_t>(kMaxShardSize) + 1);
  boost::asio::thread_pool hashing_{1};
  std::optional<ShardVerifier> verifier_;
  size_t hashed_ = 0;
};

Task<Result<size_t>> drainRaw(std::shared_ptr<Stream> s) { co_return co_await drain(s); }

double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The shard on disk as the miner stores it: under its Merkle root and, for CID requests, under
// its sha2-256 digest.
struct DiskShard {
  std::string dir;
  explicit DiskShard(const std::string& root) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fetch-bench.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    miner::ShardStore store(dir);
    (void)store.putShard(kIntent, root, shard());
    (void)store.putShard(kIntent, hexEncode(sha256(shard())), shard());
  }
  ~DiskShard() { std::filesystem::remove_all(dir); }
};

void BM_ShardFetch64MiB(benchmark::State& state) {
  const bool byCid = state.range(0) != 0;
  const bool overlap = state.range(1) != 0;
  libp2p::IoThreads io(2);
  auto server = makeHost(io);
  auto client = makeHost(io);
  const std::string root = storage::ShardHash(shard());
  const DiskShard disk(root);
  // The daemon's read and check of a stored shard, into buffers from a pool.
  auto buffers = std::make_shared<ShardBufferPool>(2 * kTotal);
  // As the daemon wires it: the fetcher splits large reads across the server's own workers.
  ShardServerOptions opts;
  opts.workers = std::make_shared<WorkerPool>(static_cast<size_t>(opts.maxConcurrent));
  auto shards = *NewShardServer(
      server,
      [store = miner::ShardStore(disk.dir), buffers, helpers = opts.workers.get()](
          const Context&, const ShardRequest& r) {
        return miner::readCheckedShard(store, *buffers, r.Hash, r.Cid, std::string(kIntent),
                                       helpers);
      },
      opts);
  server->setStreamHandler(std::string(kRaw),
                           [](std::shared_ptr<Stream> s) { return rawHandler(std::move(s)); });
  (void)libp2p::runSync(io.executor(), client->connect(libp2p::withPeerId(
                                           server->listenAddrs().at(0), server->id())));
  const std::string hash = byCid ? "" : root;
  const std::string cid = byCid ? libp2p::Cid::rawSha256(shard()).toString() : "";
  CheckingReader reader(overlap);
  double rawTotal = 0;
  double fetchTotal = 0;
  double transferTotal = 0;     // from the status byte to the end of the check
  double untilStatusTotal = 0;  // the request, the server's read and check
  for (auto _ : state) {
    auto t0 = Clock::now();
    Clock::time_point status{};
    auto got = reader.fetch(io, *client, server->id(), hash, cid, &status);
    const double secs = seconds(t0);
    transferTotal += std::chrono::duration<double>(Clock::now() - status).count();
    untilStatusTotal += std::chrono::duration<double>(status - t0).count();
    if (!got || got->size() != kTotal) {
      state.SkipWithError(got ? "short shard" : got.error().text().c_str());
      break;
    }
    state.SetIterationTime(secs);
    fetchTotal += secs;

    t0 = Clock::now();
    auto raw =
        *libp2p::runSync(io.executor(), client->newStream(server->id(), {std::string(kRaw)}));
    auto n = libp2p::runSync(io.executor(), drainRaw(raw));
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
    state.counters["transfer_MiB/s"] = n * 64 / transferTotal;
    state.counters["until_status_ms"] = 1000 * untilStatusTotal / n;
    // The part after status 0 (the transfer and the reader's check) against the raw stream.
    state.counters["transfer_ratio_to_raw"] = rawTotal / transferTotal;
    // The whole exchange: the server's read and check, the transfer, the reader's check.
    std::printf("shard fetch by %s (reader hashes %s) to raw stream: %.2f\n",
                byCid ? "cid" : "hash", overlap ? "on another thread" : "inline",
                rawTotal / fetchTotal);
  }
  shards->Close();
  libp2p::runSync(io.executor(), client->close());
  libp2p::runSync(io.executor(), server->close());
}
BENCHMARK(BM_ShardFetch64MiB)
    ->ArgNames({"by_cid", "overlap"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The server's part before status 0 alone: the stored shard read and checked on one thread, or
// with a worker's help (by hash: halves at once; by cid: the hashing right behind the read).
void BM_ReadCheckedShard64MiB(benchmark::State& state) {
  const bool byCid = state.range(0) != 0;
  const bool helped = state.range(1) != 0;
  const std::string root = storage::ShardHash(shard());
  const DiskShard disk(root);
  const miner::ShardStore store(disk.dir);
  ShardBufferPool buffers(2 * kTotal);
  WorkerPool workers(8);
  const std::string hash = byCid ? "" : root;
  const std::string cid = byCid ? libp2p::Cid::rawSha256(shard()).toString() : "";
  for (auto _ : state) {
    auto got = miner::readCheckedShard(store, buffers, hash, cid, std::string(kIntent),
                                       helped ? &workers : nullptr);
    if (!got || got->bytes.size() != kTotal) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_ReadCheckedShard64MiB)
    ->ArgNames({"by_cid", "helped"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_ShardUpload64MiB(benchmark::State& state) {
  libp2p::IoThreads io(2);
  auto server = makeHost(io);
  auto client = makeHost(io);
  auto uploads = *NewShardUploadServer(
      server,
      // The body as the daemon's handler takes it: in the server's buffer, not copied out.
      [](const UploadCall&, std::string_view, UploadBody body, int64_t,
         bool) -> Result<std::string> {
        return R"({"received":)" + std::to_string(body.bytes.size()) + "}";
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
