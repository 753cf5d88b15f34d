/*
 * Runs a real shard server and its clients on loopback addresses and checks what a reader sees, a
 * status byte and then the body, against what the server still holds. Requests go out as framed
 * JSON, and the server's fetcher looks the shard up in an in-memory store that can serve wrong
 * bytes or park a fetch at a gate. The store's maps have no lock, so each test fills them before
 * it sends the requests that read them. Slots and bytes are given back on the server's own
 * threads, so tests poll for the idle state after a transfer.
 */
#include "p2pnet/shard_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>

#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multicodec.h"
#include "p2pnet/length_prefixed.h"
#include "p2pnet/protocol_test_hosts.h"
#include "p2pnet/shard_cid.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {
namespace {

using namespace std::chrono_literals;
using libp2p::Cid;
using libp2p::Multihash;
using testhosts::framed;
using testhosts::pattern;
using testhosts::Received;

// Held fetches wait here until opened (or their context ends).
class Gate {
 public:
  // The count goes up under the lock before the wait starts, so a test that sees waiting() reach N
  // knows N fetches are parked inside the fetcher and hold their slots.
  void wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Ends on open(), on a stop request through the context's token, or after 10 s, so a gate
    // nobody opens can't hang a worker for good.
    cv_.wait_for(lock, ctx.stopToken(), 10s, [&] { return open_ || ctx.expired(); });
    --waiting_;
  }
  // There is no way to shut it again: once opened, later waits return at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// An in-memory store: shards by hash text or by the hex digest of a sha2-256 CID.
struct Store {
  std::map<std::string, Bytes> byKey;
  std::map<std::string, Bytes> wrongBytes;  // served for a key whatever its content
  std::string slowKey;
  Gate gate;
  // Atomic, like the flag below, because worker threads write it while the test thread reads it.
  std::atomic<int> calls{0};
  std::atomic<bool> sawCancel{false};

  // The lambda keeps a bare pointer to this store, so the store must outlive any server using it.
  // It returns plain Bytes, which convert to a FetchedShard marked unchecked, so the server does
  // the checking itself.
  ShardFetcher fetcher() {
    return [this](const Context& ctx, const ShardRequest& req) -> Result<Bytes> {
      ++calls;
      // As the daemon's fetcher keys them: lower case, no "0x".
      std::string key = req.Hash.starts_with("0x") ? req.Hash.substr(2) : req.Hash;
      // The parameter is unsigned char because tolower is undefined for negative char values.
      std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
      // The hash wins when a request carries both; the CID is looked at only when the hash is
      // empty.
      if (key.empty()) {
        auto k = HashFromCID(req.Cid);
        if (!k) return fail(k.error());
        key = *k;
      }
      if (key == slowKey) {
        gate.wait(ctx);
        // Only recorded: a cancelled fetch still goes on to return its shard below.
        if (ctx.canceled()) sawCancel = true;
      }
      // Looked up before byKey, so a test can file a shard under its true root and still have
      // other bytes served for it.
      if (auto it = wrongBytes.find(key); it != wrongBytes.end()) return it->second;
      auto it = byKey.find(key);
      if (it == byKey.end()) return fail("no such shard");
      return it->second;
    };
  }
  std::string add(Bytes shard) {
    // The root has to be computed before the move below empties the shard.
    std::string root = storage::ShardHash(shard);
    byKey[root] = std::move(shard);
    return root;
  }
};

std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// 0xff means nothing arrived; it can't be mistaken for a real status, as those run from 0 to 3.
uint8_t statusOf(const Received& r) { return r.bytes.empty() ? 0xff : r.bytes[0]; }

class ShardServerTest : public testhosts::ProtocolHosts {
 protected:
  // Call it once per test, before any request: the helpers below use the host and server it
  // stores.
  std::shared_ptr<ShardServer> start(ShardServerOptions opts = {}) {
    server_ = makeHost();
    auto s = NewShardServer(server_, store_.fetcher(), opts);
    EXPECT_TRUE(s.has_value());
    shards_ = *s;
    return *s;
  }
  void TearDown() override {
    // Close waits for the served streams to end, so it runs before the base fixture is taken down.
    // It is skipped if the test never started a server.
    if (shards_) shards_->Close();
    ProtocolHosts::TearDown();
  }

  // Sends the request and reads nothing, which lets a test keep the stream, and whatever the
  // server holds for it, open as long as it likes.
  std::shared_ptr<libp2p::Stream> request(const std::shared_ptr<libp2p::Host>& client,
                                          std::string_view json) {
    auto s = open(client, server_, kShardProtocol);
    EXPECT_TRUE(send(s, framed(json)).has_value());
    return s;
  }
  Received fetch(const std::shared_ptr<libp2p::Host>& client, std::string_view json) {
    return receive(request(client, json));
  }
  // The status byte alone, for a reader that then reads nothing more.
  uint8_t readStatus(const std::shared_ptr<libp2p::Stream>& s) {
    uint8_t b = 0xff;
    // A span of one byte leaves the rest of the shard unread, so the server's write can stall
    // behind it.
    auto n = run(s->readSome(std::span<uint8_t>(&b, 1)));
    return n && *n == 1 ? b : 0xff;
  }
  bool idle() const {
    return shards_->inFlight() == 0 && shards_->inFlightBytes() == 0 &&
           shards_->peersHoldingSlots() == 0;
  }

  // Declared before shards_, hence destroyed after it, because the fetcher points into it.
  Store store_;
  std::shared_ptr<libp2p::Host> server_;
  std::shared_ptr<ShardServer> shards_;
};

TEST_F(ShardServerTest, StatusPerRequest) {
  start();
  const Bytes shard = pattern(4096 * 2 + 5);
  const std::string root = store_.add(shard);
  // Filed under its digest, as shards known only by their CID are.
  const Bytes legacy = pattern(777);
  const std::string cid = Cid::rawSha256(legacy).toString();
  // Filed under the sha2-256 digest alone, not under its ShardHash root, so only the CID lookup
  // finds it.
  store_.byKey[*HashFromCID(cid)] = legacy;
  // The digest is one the store holds, but it is wrapped with another multihash code. Status 1
  // below shows that the code counts as well as the digest.
  const std::string otherCode =
      Cid::v1(libp2p::multicodec::kRaw, Multihash::wrap(0x16, Multihash::sha2_256(legacy).digest()))
          .toString();
  // This fetch succeeds with zero bytes, and the table expects that to be answered as not found.
  store_.byKey["empty"] = {};
  // The root belongs to a 10-byte shard while 11 bytes are served for it, so the server's check
  // must refuse them with status 2.
  const std::string tampered = storage::ShardHash(pattern(10));
  store_.wrongBytes[tampered] = pattern(11);
  const std::string huge = "huge";
  // One byte above the largest shard allowed; also expected to end in status 2.
  store_.wrongBytes[huge] = Bytes(kMaxShardSize + 1, 1);

  struct Case {
    std::string json;
    uint8_t status;
    const Bytes* body;
  };
  // Status 2 covers both malformed requests and fetched bytes that fail the check, while 1 means
  // no usable shard was found. The upper-case "0x" form must reach the same shard as the plain
  // root.
  const std::vector<Case> cases = {
      {"{}", 2, nullptr},
      {"not json", 2, nullptr},
      {R"({"hash":5})", 2, nullptr},
      {R"({"hash":"","cid":""})", 2, nullptr},
      {"[1]", 2, nullptr},
      {R"({"hash":")" + root + R"("})", 0, &shard},
      {R"({"hash":"0x)" + upper(root) + R"(","intent":"deal-1"})", 0, &shard},
      {R"({"cid":")" + cid + R"("})", 0, &legacy},
      {R"({"cid":")" + otherCode + R"("})", 1, nullptr},
      {R"({"hash":")" + storage::ShardHash(pattern(3)) + R"("})", 1, nullptr},
      {R"({"hash":"empty"})", 1, nullptr},
      {R"({"hash":")" + tampered + R"("})", 2, nullptr},
      {R"({"hash":"huge"})", 2, nullptr},
  };
  auto client = makeHost();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Received r = fetch(client, c.json);
    // A refusal must also end in an orderly close, not a reset.
    EXPECT_TRUE(r.eof);
    ASSERT_FALSE(r.bytes.empty());
    EXPECT_EQ(r.bytes[0], c.status);
    if (c.body) {
      EXPECT_TRUE(equal(BytesView(r.bytes).subspan(1), *c.body));
    } else {
      // A refusal is the status byte alone, with no text after it.
      EXPECT_EQ(r.bytes.size(), 1u);
    }
  }
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(ShardServerTest, RequestLengthLimit) {
  start();
  const std::string root = store_.add(pattern(100));
  auto client = makeHost();
  // 65,536 bytes is still a request; one more gets no status at all.
  std::string exact = R"({"hash":")" + root + R"("})";
  // Trailing spaces are legal JSON whitespace, so padding brings the request to the exact limit
  // without changing its meaning.
  exact.resize(kMaxMessageSize, ' ');
  Received ok = fetch(client, exact);
  EXPECT_EQ(statusOf(ok), 0);
  // One status byte plus the 100 bytes of the shard.
  EXPECT_EQ(ok.bytes.size(), 101u);

  std::string over = exact + " ";
  Received none = fetch(client, over);
  EXPECT_TRUE(none.bytes.empty());
  EXPECT_TRUE(none.eof);

  // Refused on the length alone: the body is never waited for.
  auto s = open(client, server_, kShardProtocol);
  ASSERT_TRUE(send(s, libp2p::encodeUvarint(kMaxMessageSize + 1)).has_value());
  Received cut = receive(s);
  EXPECT_TRUE(cut.bytes.empty());
  EXPECT_TRUE(cut.eof);
  // Of the three requests only the first reached the fetcher; both oversized ones were dropped
  // before it.
  EXPECT_EQ(store_.calls.load(), 1);
}

TEST_F(ShardServerTest, ServesExactly64MiB) {
  start();
  // The size limit is inclusive, so a shard of exactly kMaxShardSize must pass.
  const Bytes shard = pattern(kMaxShardSize);
  const std::string root = store_.add(shard);
  Received r = fetch(makeHost(), R"({"hash":")" + root + R"("})");
  EXPECT_TRUE(r.eof);
  ASSERT_EQ(r.bytes.size(), shard.size() + 1);
  EXPECT_EQ(r.bytes[0], 0);
  EXPECT_TRUE(equal(BytesView(r.bytes).subspan(1), shard));
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

// A fetcher that leases from a pool and vouches for its bytes: each shard goes out exactly, from a
// buffer that served a larger one before, and a shard it marks checked is not hashed again.
TEST_F(ShardServerTest, ServesPooledBuffersExactlyAcrossReuse) {
  auto pool = std::make_shared<ShardBufferPool>(4 << 20);
  std::vector<const uint8_t*> leased;
  std::mutex leasedMu;
  const Bytes large = pattern(3 * 4096 + 100);
  Bytes small(4096 + 1);
  // Bytes run from 255 down to 5 and start over, a sequence of its own, because this shard is to
  // go out from the buffer that held the larger one.
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(255 - i % 251);
  const std::string largeRoot = store_.add(large);
  const std::string smallRoot = store_.add(small);
  const Bytes unchecked = toBytes("not the shard asked for");
  server_ = makeHost();
  auto fetcher = store_.fetcher();
  shards_ = *NewShardServer(
      server_, [&, fetcher](const Context& ctx, const ShardRequest& req) -> Result<FetchedShard> {
        auto got = fetcher(ctx, req);
        if (!got) return got;
        // The bytes of a request with an intent are taken as checked, whatever they are.
        const BytesView bytes = req.Intent.empty() ? got->bytes.view() : BytesView(unchecked);
        ShardBuffer lease = pool->acquire(bytes.size());
        std::ranges::copy(bytes, lease.data());
        // The fetcher runs on worker threads, so the list of addresses needs its own lock.
        std::lock_guard lock(leasedMu);
        leased.push_back(lease.data());
        // Marked as checked only for requests with an intent; the others are still hashed by the
        // server.
        return FetchedShard(std::move(lease), !req.Intent.empty());
      });
  const Cid smallCid = Cid::rawSha256(small);
  // Files the shard under its sha2-256 digest too, so the CID request finds it as well as the root
  // request.
  store_.byKey[hexEncode(Multihash::sha2_256(small).digest())] = small;

  // The large shard goes first so that the pooled buffer is 12,388 bytes long, and the 4,097-byte
  // shard then has to be sent by its own length, not the buffer's.
  Received first = fetch(makeHost(), R"({"hash":")" + largeRoot + R"("})");
  ASSERT_EQ(statusOf(first), 0);
  EXPECT_TRUE(equal(BytesView(first.bytes).subspan(1), large));
  for (const std::string& req :
       {R"({"cid":")" + smallCid.toString() + R"("})", R"({"hash":")" + smallRoot + R"("})"}) {
    SCOPED_TRACE(req);
    Received r = fetch(makeHost(), req);
    EXPECT_TRUE(r.eof);
    ASSERT_EQ(statusOf(r), 0);
    EXPECT_EQ(r.bytes.size(), small.size() + 1);
    EXPECT_TRUE(equal(BytesView(r.bytes).subspan(1), small));
  }
  // The bytes don't match the requested root, so status 0 here is possible only if the server took
  // the fetcher's word and skipped its hash.
  Received vouched = fetch(makeHost(), R"({"hash":")" + smallRoot + R"(","intent":"d"})");
  ASSERT_EQ(statusOf(vouched), 0);
  EXPECT_TRUE(equal(BytesView(vouched.bytes).subspan(1), unchecked));
  std::lock_guard lock(leasedMu);
  ASSERT_EQ(leased.size(), 4u);
  // Each reply is read to its end before the next request, so a single buffer can serve all four;
  // a different address would mean a lease was not returned.
  EXPECT_TRUE(std::ranges::all_of(leased, [&](const uint8_t* p) { return p == leased[0]; }));
}

TEST_F(ShardServerTest, SlotLimitsPerPeerAndInAll) {
  // Every peer here is on 127.0.0.1: the cap per address has a test of its own.
  ShardServerOptions opts;
  // At the default of 4, the fifth held fetch would already be refused.
  opts.maxPerAddress = 0;
  start(opts);
  store_.slowKey = store_.add(pattern(5000));
  const std::string slow = R"({"hash":")" + store_.slowKey + R"("})";
  const std::string fast = R"({"hash":")" + store_.add(pattern(6000)) + R"("})";

  // Four peers with two held fetches each fill the eight slots.
  std::vector<std::shared_ptr<libp2p::Host>> peers;
  std::vector<std::shared_ptr<libp2p::Stream>> held;
  for (int p = 0; p < 4; ++p) {
    peers.push_back(makeHost());
    for (int i = 0; i < 2; ++i) held.push_back(request(peers.back(), slow));
  }
  // Waiting for all eight to be parked makes the counters and refusals below independent of
  // timing.
  ASSERT_TRUE(eventually([&] { return store_.gate.waiting() == 8; }));
  EXPECT_EQ(shards_->inFlight(), 8);
  EXPECT_EQ(shards_->peersHoldingSlots(), 4u);

  EXPECT_EQ(statusOf(fetch(peers[0], fast)), 3);    // this peer holds two
  EXPECT_EQ(statusOf(fetch(makeHost(), fast)), 3);  // all eight taken

  store_.gate.open();
  for (auto& s : held) {
    Received r = receive(s);
    EXPECT_EQ(statusOf(r), 0);
    // The status byte plus 5,000 bytes: fetches that waited are still served whole.
    EXPECT_EQ(r.bytes.size(), 5001u);
  }
  EXPECT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(statusOf(fetch(peers[0], fast)), 0);
}

TEST_F(ShardServerTest, ByteBudgetRefusesAndReleases) {
  // Shards larger than what the multiplexer buffers, so a reader that does not read holds
  // the bytes of its shard.
  ShardServerOptions opts;
  // Room for exactly two 4 MiB shards.
  opts.maxBytes = 8 * 1024 * 1024;
  start(opts);
  const std::string big = R"({"hash":")" + store_.add(pattern(4 * 1024 * 1024)) + R"("})";
  auto a = request(makeHost(), big);
  auto b = request(makeHost(), big);
  ASSERT_TRUE(eventually([&] { return shards_->inFlightBytes() == 8 * 1024 * 1024; }));

  auto third = makeHost();
  const int before = store_.calls.load();
  EXPECT_EQ(statusOf(fetch(third, big)), 3);
  // The size is known only after the fetch, so a request refused for bytes still costs one fetcher
  // call.
  EXPECT_EQ(store_.calls.load(), before + 1);  // fetched, then refused

  Received r = receive(a);
  EXPECT_EQ(r.bytes.size(), 4u * 1024 * 1024 + 1);
  // Draining the first reader frees its 4 MiB while the second, still unread, keeps the other 4
  // MiB reserved. The third reader then fits.
  ASSERT_TRUE(eventually([&] { return shards_->inFlightBytes() == 4 * 1024 * 1024; }));
  EXPECT_EQ(fetch(third, big).bytes.size(), 4u * 1024 * 1024 + 1);
  (void)receive(b);
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(ShardServerTest, SilentReaderIsCutAtTheDeadline) {
  ShardServerOptions opts;
  // The progress time-out stays at its default of 10 s, so going idle within 3 s can only be the
  // work of this deadline.
  opts.timeout = 400ms;
  start(opts);
  const std::string big = R"({"hash":")" + store_.add(pattern(4 * 1024 * 1024)) + R"("})";
  auto s = request(makeHost(), big);
  // Reserved bytes show the fetch is over and the shard is on its way out, so it is the write that
  // gets cut.
  ASSERT_TRUE(eventually([&] { return shards_->inFlightBytes() > 0; }));
  // Nothing read: the write stalls until the stream deadline ends it.
  EXPECT_TRUE(eventually([&] { return idle(); }, 3s));
  Received r = receive(s);
  EXPECT_LT(r.bytes.size(), 4u * 1024 * 1024 + 1);
}

TEST_F(ShardServerTest, IdentitiesFromOneAddressHoldHalfTheSlots) {
  start();
  const Bytes shard = pattern(2 * 1024 * 1024);  // far more than a stream's window
  const std::string json = R"({"hash":")" + store_.add(shard) + R"("})";
  // Eight identities on 127.0.0.2 ask twice each and read nothing but the status.
  std::vector<std::shared_ptr<libp2p::Stream>> hostile;
  std::map<uint8_t, int> statuses;
  for (int i = 0; i < 8; ++i) {
    auto peer = makeHost("127.0.0.2");
    for (int j = 0; j < 2; ++j) {
      hostile.push_back(request(peer, json));
      // Reading the status before the next request settles them one at a time. With two slots per
      // peer, the first two identities take all four and the other twelve requests get 3.
      ++statuses[readStatus(hostile.back())];
    }
  }
  EXPECT_EQ(statuses[0], 4);   // half the slots
  EXPECT_EQ(statuses[3], 12);  // busy for the address
  EXPECT_EQ(shards_->inFlight(), 4);

  // Another address is served whole meanwhile.
  Received r = fetch(makeHost(), json);
  EXPECT_TRUE(r.eof);
  ASSERT_EQ(r.bytes.size(), shard.size() + 1);
  EXPECT_EQ(r.bytes[0], 0);
  EXPECT_TRUE(equal(BytesView(r.bytes).subspan(1), shard));
}

TEST_F(ShardServerTest, AReaderThatReadsNothingLosesItsSlot) {
  ShardServerOptions opts;
  opts.writeProgressTimeout = 300ms;  // the stream deadline stays at 60 s
  start(opts);
  const std::string json = R"({"hash":")" + store_.add(pattern(2 * 1024 * 1024)) + R"("})";
  auto s = request(makeHost("127.0.0.2"), json);
  // Status 0 proves the fetch succeeded and sending has begun, so the slot is held when the stall
  // starts.
  ASSERT_EQ(readStatus(s), 0);
  EXPECT_EQ(shards_->inFlight(), 1);
  // Well before the deadline, the slot and the bytes are free again and the stream is cut.
  EXPECT_TRUE(eventually([&] { return idle(); }, 20s));
  Received rest = receive(s);
  // No end of stream: the server reset it, so the reader can tell a cut shard from a complete one.
  EXPECT_FALSE(rest.eof);
  // The status byte was read earlier, so even a whole shard would be 2 MiB here, without the extra
  // byte.
  EXPECT_LT(rest.bytes.size(), 2u * 1024 * 1024);
}

TEST_F(ShardServerTest, CloseRemovesTheHandlerAndCancelsFetches) {
  start();
  store_.slowKey = store_.add(pattern(100));
  auto client = makeHost();
  auto held = request(client, R"({"hash":")" + store_.slowKey + R"("})");
  ASSERT_TRUE(eventually([&] { return store_.gate.waiting() == 1; }));

  const auto t0 = libp2p::Clock::now();
  shards_->Close();
  // The gate alone would hold the fetch for up to 10 s, so finishing within 2 s shows that the
  // cancellation woke it.
  EXPECT_LT(libp2p::Clock::now() - t0, 2s);
  EXPECT_TRUE(store_.sawCancel.load());
  // Checked without polling, because Close returns only after the served streams have ended.
  EXPECT_TRUE(idle());
  Received r = receive(held);
  EXPECT_TRUE(r.bytes.empty());

  std::vector<std::string> protos = {std::string(kShardProtocol)};
  // The host is still up but no longer speaks the protocol. TearDown calls Close again after this,
  // so Close has to tolerate a second call.
  EXPECT_FALSE(run(client->newStream(server_->id(), protos)).has_value());
}

TEST(ShardServerSetupTest, RequiredArguments) {
  libp2p::IoThreads io(1);
  libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
  auto host = *libp2p::Host::create(io.executor(), cfg);
  EXPECT_EQ(
      NewShardServer(nullptr,
                     [](const Context&, const ShardRequest&) -> Result<Bytes> { return Bytes{1}; })
          .error()
          .text(),
      "p2pnet: host is required");
  // A null fetcher becomes an empty std::function, which must be refused at setup and not at the
  // first request.
  EXPECT_EQ(NewShardServer(host, nullptr).error().text(), "p2pnet: shard fetcher is required");
}

// Drives the counters directly, with no streams, so each step has an exact expected value.
TEST(ShardServerSetupTest, CountersAndReleaseOnce) {
  libp2p::IoThreads io(1);
  libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
  auto host = *libp2p::Host::create(io.executor(), cfg);
  ShardServerOptions opts;
  opts.maxConcurrent = 2;
  opts.maxPerPeer = 1;
  opts.maxBytes = 10;
  auto server = *NewShardServer(
      host, [](const Context&, const ShardRequest&) -> Result<Bytes> { return Bytes{1}; }, opts);
  const auto p1 = libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey());
  const auto p2 = libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey());
  const auto p3 = libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey());

  // No address is given, so only the per-peer and overall limits apply.
  Admission a = server->acquire(p1);
  ASSERT_TRUE(a.admitted);
  // One of the two slots is still free; the refusal comes from this peer's own limit of one.
  EXPECT_FALSE(server->acquire(p1).admitted);  // per peer
  Admission b = server->acquire(p2);
  ASSERT_TRUE(b.admitted);
  Admission refused = server->acquire(p3);  // in all
  EXPECT_FALSE(refused.admitted);
  // Releasing a refused admission must give nothing back, so the count stays at 2.
  refused.release();
  EXPECT_EQ(server->inFlight(), 2);
  a.release();
  a.release();  // once only
  EXPECT_EQ(server->inFlight(), 1);
  EXPECT_EQ(server->peersHoldingSlots(), 1u);
  EXPECT_TRUE(server->acquire(p3).admitted);

  EXPECT_TRUE(server->reserveBytes(0));
  // Zero and negative sizes succeed but must not change the total. If -5 were counted, the 10
  // below would leave 5 in use and the extra byte would fit.
  EXPECT_TRUE(server->reserveBytes(-5));
  EXPECT_TRUE(server->reserveBytes(10));
  EXPECT_FALSE(server->reserveBytes(1));
  server->releaseBytes(4);
  // 10 less 4 leaves 6 in use, so another 4 fills the budget exactly.
  EXPECT_TRUE(server->reserveBytes(4));
  server->releaseBytes(100);  // never below zero
  EXPECT_EQ(server->inFlightBytes(), 0);
  server->Close();
}

TEST_F(ShardServerTest, OnlyAShardWrittenWholeCountsAsServed) {
  // Atomic because the server runs the callback on a thread of its own.
  std::atomic<int> served{0};
  ShardServerOptions opts;
  opts.onServed = [&] { ++served; };
  start(opts);
  // Larger than what the multiplexer buffers: a reader that stops reading holds up the write.
  const std::string big = R"({"hash":")" + store_.add(pattern(4 * 1024 * 1024)) + R"("})";
  // Filed under its true root, but the entry in wrongBytes takes precedence, so the check fails.
  const std::string tampered = store_.add(pattern(10));
  store_.wrongBytes[tampered] = pattern(11);
  auto client = makeHost();

  EXPECT_EQ(fetch(client, big).bytes.size(), 4u * 1024 * 1024 + 1);
  // The client may have all its bytes before the server has finished its side, so the count is
  // read only once the server is idle.
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(served.load(), 1);

  // Refused or failed fetches never count.
  const std::vector<std::pair<std::string, int>> refused = {
      {R"({"hash":"00"})", 1},
      {R"({"hash":")" + tampered + R"("})", 2},
      {"{}", 2},
  };
  for (const auto& [req, status] : refused) {
    EXPECT_EQ(statusOf(fetch(client, req)), status) << req;
  }
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(served.load(), 1);

  // A reader that stops reading and goes away: the shard never went out whole.
  auto s = request(client, big);
  // Resetting before the bytes are reserved would test an abandoned fetch, not an interrupted
  // write.
  ASSERT_TRUE(eventually([&] { return shards_->inFlightBytes() > 0; }));
  s->reset();
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(served.load(), 1);
}

}  // namespace
}  // namespace korvel::p2pnet
