#include "libp2p/quic/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/quic/endpoint.h"
#include "libp2p/quic/stream.h"

namespace korvel::libp2p::quic {
namespace {

using namespace std::chrono_literals;
using Udp = asio::ip::udp;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + i / 4093) & 0xff);
  return b;
}

Task<Result<Bytes>> readAll(std::shared_ptr<MuxedStream> s) {
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      if (isNetError(n.error(), NetErrc::kEof)) co_return out;
      co_return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// Reads until the peer finishes, then writes it all back and finishes.
Task<void> echo(std::shared_ptr<MuxedStream> s) {
  auto data = co_await readAll(s);
  if (!data) co_return;
  if (co_await s->write(*data)) co_await s->close();
}

struct Side {
  PrivateKey key;
  std::shared_ptr<Endpoint> ep;
  PeerId id() const { return PeerId::fromPublicKey(key.publicKey()); }
};

class QuicConnTest : public ::testing::Test {
 protected:
  Side make(bool listening, Config config = {}) {
    auto key = PrivateKey::generateEd25519();
    EXPECT_TRUE(key);
    auto tls = TlsContext::create(*key);
    EXPECT_TRUE(tls) << tls.error().text();
    auto ep = Endpoint::open(io_.executor(), Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                             *tls, std::move(config), listening);
    EXPECT_TRUE(ep) << ep.error().text();
    return Side{*key, *ep};
  }

  void SetUp() override {
    server_ = make(true, serverConfig_);
    client_ = make(false);
    server_.ep->setAcceptHandler(
        [this](std::shared_ptr<QuicConn> c) {
          {
            std::lock_guard lock(mu_);
            accepted_.push_back(c);
          }
          c->setInboundHandler([this](std::shared_ptr<MuxedStream> s) {
            auto ex = s->executor();
            asio::co_spawn(ex, serve_(std::move(s)), asio::detached);
          });
          c->start();
        },
        nullptr);
    server_.ep->start();
    client_.ep->start();
  }

  void TearDown() override {
    runSync(io_.executor(), client_.ep->close());
    runSync(io_.executor(), server_.ep->close());
  }

  Result<std::shared_ptr<QuicConn>> dial(std::optional<PeerId> expected) {
    auto c = runSync(io_.executor(), client_.ep->dial(server_.ep->localEndpoint(),
                                                      std::move(expected), Clock::now() + 5s));
    if (c) (*c)->start();
    return c;
  }

  Result<Bytes> roundTrip(QuicConn& c, const Bytes& data) {
    return runSync(io_.executor(), [](QuicConn& c, const Bytes& data) -> Task<Result<Bytes>> {
      auto s = co_await c.openStream();
      if (!s) co_return fail(s.error());
      if (auto w = co_await (*s)->write(data); !w) co_return fail(w.error());
      if (auto f = co_await (*s)->closeWrite(); !f) co_return fail(f.error());
      co_return co_await readAll(*s);
    }(c, data));
  }

  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (!p()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  Config serverConfig_;
  std::function<Task<void>(std::shared_ptr<MuxedStream>)> serve_ = echo;
  IoThreads io_{2};
  Side server_{*PrivateKey::generateEd25519(), nullptr};
  Side client_{*PrivateKey::generateEd25519(), nullptr};
  std::mutex mu_;
  std::vector<std::shared_ptr<QuicConn>> accepted_;
};

TEST_F(QuicConnTest, BothSidesLearnThePeerAndStreamsCarryBytesExactly) {
  auto c = dial(server_.id());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->remotePeer(), server_.id());
  EXPECT_TRUE((*c)->isClient());

  for (size_t size : {size_t{1}, size_t{70'000}, size_t{9 * 1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    const Bytes data = pattern(size);
    auto back = roundTrip(**c, data);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == data);
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(accepted_[0]->remotePeer(), client_.id());
  EXPECT_FALSE(accepted_[0]->isClient());
}

TEST_F(QuicConnTest, ManyStreamsAtOnce) {
  auto c = dial(server_.id());
  ASSERT_TRUE(c) << c.error().text();
  auto ok = runSync(io_.executor(), [](std::shared_ptr<QuicConn> c) -> Task<bool> {
    std::vector<std::shared_ptr<MuxedStream>> streams;
    for (int i = 0; i < 40; ++i) {
      auto s = co_await c->openStream();
      if (!s) co_return false;
      const Bytes data = pattern(1000 + static_cast<size_t>(i));
      if (!co_await (*s)->write(data) || !co_await (*s)->closeWrite()) co_return false;
      streams.push_back(*s);
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      auto back = co_await readAll(streams[i]);
      if (!back || *back != pattern(1000 + i)) co_return false;
    }
    co_return true;
  }(*c));
  EXPECT_TRUE(ok);
}

TEST_F(QuicConnTest, DialRefusesAServerThatIsNotTheExpectedPeer) {
  auto stranger = PrivateKey::generateEd25519();
  ASSERT_TRUE(stranger);
  auto c = dial(PeerId::fromPublicKey(stranger->publicKey()));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("peer id mismatch: expected "), std::string::npos)
      << c.error().text();
  EXPECT_NE(c.error().text().find(", got " + server_.id().toString()), std::string::npos);
}

TEST_F(QuicConnTest, ResetAndDeadlinesReachTheReader) {
  auto c = dial(server_.id());
  ASSERT_TRUE(c) << c.error().text();
  auto outcome = runSync(io_.executor(), [](std::shared_ptr<QuicConn> c) -> Task<std::string> {
    auto s = co_await c->openStream();
    if (!s) co_return "open failed";
    // Nothing comes back before the peer has our FIN: a deadline in the past ends the read.
    (*s)->setReadDeadline(Clock::now() + 50ms);
    std::array<uint8_t, 16> buf{};
    auto r = co_await (*s)->readSome(buf);
    if (r || !isNetError(r.error(), NetErrc::kTimedOut)) co_return "no time-out";
    (*s)->reset();
    auto w = co_await (*s)->write(pattern(10));
    if (w || !isNetError(w.error(), NetErrc::kReset)) co_return "write after reset";
    co_return "ok";
  }(*c));
  EXPECT_EQ(outcome, "ok");
}

// Loopback is a path inside this host: datagrams there are as large as the peer takes, and a
// peer that announces the standard size gets no larger ones (as js-libp2p's QUIC does).
struct DatagramCase {
  const char* name;
  uint64_t serverTakes;
  bool clientSendsLarge;
};

class QuicDatagramSizeTest : public QuicConnTest,
                             public ::testing::WithParamInterface<DatagramCase> {
 protected:
  QuicDatagramSizeTest() { serverConfig_.maxUdpPayload = GetParam().serverTakes; }
};

TEST_P(QuicDatagramSizeTest, ALocalPathSendsAsLargeAsThePeerTakesAndBytesStayExact) {
  auto c = dial(server_.id());
  ASSERT_TRUE(c) << c.error().text();
  const Bytes data = pattern(3 * 1024 * 1024 + 11);
  auto back = roundTrip(**c, data);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);

  const size_t clientLargest = (*c)->largestDatagramSent();
  if (GetParam().clientSendsLarge) {
    EXPECT_GT(clientLargest, kStandardUdpPayload);
    EXPECT_LE(clientLargest, GetParam().serverTakes);
  } else {
    EXPECT_LE(clientLargest, kStandardUdpPayload);
  }
  // The client takes the default, so the echo comes back in large datagrams either way.
  std::lock_guard lock(mu_);
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_GT(accepted_[0]->largestDatagramSent(), kStandardUdpPayload);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicDatagramSizeTest,
    ::testing::Values(DatagramCase{"PeerTakesTheDefault", Config{}.maxUdpPayload, true},
                      DatagramCase{"PeerTakes16KiB", 16 * 1024, true},
                      DatagramCase{"PeerTakesTheStandardSize", kStandardUdpPayload, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads a little, answers, closes without waiting for the opener's FIN (as identify does).
Task<void> answerAndClose(std::shared_ptr<MuxedStream> s) {
  std::array<uint8_t, 5> buf{};
  if (!co_await s->readSome(buf)) co_return;
  if (co_await s->write(pattern(300))) co_await s->close();
}

TEST_F(QuicConnTest, AnAnswerBeforeTheOpenersFinStillArrivesWhole) {
  serve_ = answerAndClose;
  auto c = dial(server_.id());
  ASSERT_TRUE(c) << c.error().text();
  for (int i = 0; i < 3; ++i) {
    auto r = runSync(io_.executor(), [](std::shared_ptr<QuicConn> c) -> Task<Result<Bytes>> {
      auto s = co_await c->openStream();
      if (!s) co_return fail(s.error());
      if (auto w = co_await (*s)->write(pattern(5)); !w) co_return fail(w.error());
      auto all = co_await readAll(*s);
      co_await (*s)->close();
      co_return all;
    }(*c));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(*r == pattern(300));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE((*c)->isClosed());
}

TEST_F(QuicConnTest, CloseEndsThePeersStreams) {
  auto c = dial(server_.id());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(roundTrip(**c, pattern(10)));
  std::shared_ptr<QuicConn> far;
  {
    std::lock_guard lock(mu_);
    far = accepted_.at(0);
  }
  bool closedSeen = false;
  far->setCloseHandler([&](const Error&) { closedSeen = true; });
  runSync(io_.executor(), (*c)->close());
  EXPECT_TRUE((*c)->isClosed());
  for (int i = 0; i < 200 && !far->isClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(far->isClosed());
  auto s = runSync(io_.executor(), (*c)->openStream());
  EXPECT_FALSE(s);
}

// The descriptor of the UDP socket bound to ep, found among the process's descriptors.
int socketOf(const Udp::endpoint& ep) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
    if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) continue;
    Udp::endpoint local;
    std::memcpy(local.data(), &sa, len);
    local.resize(len);
    if (local == ep) return fd;
  }
  return -1;
}

TEST(QuicEndpointTest, AFloodOfDatagramsIsReadInTurnsThatLetOtherWorkRun) {
  IoThreads io(2);
  auto key = PrivateKey::generateEd25519();
  ASSERT_TRUE(key);
  auto tls = TlsContext::create(*key);
  ASSERT_TRUE(tls);
  auto ep = Endpoint::open(io.executor(), Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                           *tls, Config{}, true);
  ASSERT_TRUE(ep) << ep.error().text();
  const int fd = socketOf((*ep)->localEndpoint());
  ASSERT_GE(fd, 0);

  // Short-header datagrams for no known connection: each is read and dropped.
  constexpr uint32_t kFlood = 3000;
  int rcvbuf = 0;
  socklen_t optlen = sizeof rcvbuf;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &optlen);
  if (static_cast<size_t>(rcvbuf) < kFlood * size_t{2048})
    GTEST_SKIP() << "receive buffer too small to queue the flood";
  Udp::socket flooder(io.executor(), Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Each carries its number, so a peek at the queue's head tells how many were read.
  Bytes junk = pattern(40);
  for (uint32_t i = 0; i < kFlood; ++i) {
    std::memcpy(junk.data() + 20, &i, sizeof i);
    flooder.send_to(asio::buffer(junk), (*ep)->localEndpoint());
  }

  // A task that keeps coming back to the strand: it finds the flood read in part only when
  // each read stops after a bounded number of datagrams and lets it run in between.
  std::atomic<int> turnsMidFlood{0};
  std::promise<void> drained;
  std::function<void()> tick = [&] {
    Bytes head(junk.size());
    if (recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT) < 0) {
      drained.set_value();
      return;
    }
    uint32_t first = 0;
    std::memcpy(&first, head.data() + 20, sizeof first);
    if (first > 0) ++turnsMidFlood;
    asio::post((*ep)->strand(), tick);
  };
  asio::post((*ep)->strand(), [&] {
    (*ep)->start();
    asio::post((*ep)->strand(), tick);
  });
  ASSERT_EQ(drained.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_GE(turnsMidFlood.load(), 4);
  runSync(io.executor(), (*ep)->close());
}

// A server whose streams nobody reads, with a receive budget of three initial windows.
class QuicReceiveBudgetTest : public QuicConnTest {
 protected:
  static constexpr uint64_t kWindow = 1024 * 1024;
  static constexpr uint64_t kFloor = 64 * 1024;

  QuicReceiveBudgetTest() {
    serverConfig_.initialStreamWindow = kWindow / 2;
    serverConfig_.initialConnectionWindow = kWindow;
    serverConfig_.minConnectionWindow = kFloor;
    serverConfig_.receiveBudget = budget_;
    serve_ = [this](std::shared_ptr<MuxedStream> s) { return hold(this, std::move(s)); };
  }
  static Task<void> hold(QuicReceiveBudgetTest* t, std::shared_ptr<MuxedStream> s) {
    std::lock_guard lock(t->mu_);
    t->held_.push_back(std::move(s));
    co_return;
  }
  size_t unread() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : held_) n += s->readable();
    return n;
  }

  std::shared_ptr<ReceiveBudget> budget_ = std::make_shared<ReceiveBudget>(3 * kWindow);
  std::vector<std::shared_ptr<MuxedStream>> held_;
};

TEST_F(QuicReceiveBudgetTest, UnreadStreamsOfAllConnectionsStayWithinTheBudget) {
  constexpr size_t kConns = 4;
  constexpr size_t kStreamBytes = 2 * 1024 * 1024;
  std::vector<std::shared_ptr<QuicConn>> conns;
  for (size_t i = 0; i < kConns; ++i) {
    auto c = dial(server_.id());
    ASSERT_TRUE(c) << c.error().text();
    conns.push_back(*c);
  }
  // Two streams a connection fill its window; their writes wait for the readers below.
  std::vector<std::optional<bool>> sent(2 * kConns);
  std::vector<std::optional<Result<Bytes>>> got(sent.size());
  std::vector<std::jthread> writers;
  std::vector<std::jthread> readers;
  // On a failed assertion the writers and readers may still wait for each other: closing the
  // connections first ends them, so the test fails instead of hanging.
  struct CloseFirst {
    IoThreads& io;
    std::vector<std::shared_ptr<QuicConn>>& conns;
    ~CloseFirst() {
      for (auto& c : conns) runSync(io.executor(), c->close());
    }
  } closeFirst{io_, conns};
  for (size_t i = 0; i < sent.size(); ++i) {
    writers.emplace_back([&, i] {
      sent[i] = runSync(io_.executor(), [](std::shared_ptr<QuicConn> c) -> Task<bool> {
        auto s = co_await c->openStream();
        if (!s || !co_await (*s)->write(pattern(kStreamBytes))) co_return false;
        co_return (co_await (*s)->closeWrite()).has_value();
      }(conns[i / 2]));
    });
  }
  // Three connections got their window, the fourth only the floor once the budget was used.
  const size_t granted = 3 * kWindow + kFloor;
  ASSERT_TRUE(eventually([&] { return unread() == granted; })) << unread();
  EXPECT_EQ(budget_->used(), granted);

  // Readers that take the data get all of it: the windows move on. Each stream is read once
  // it arrives, as stream handlers do: the fourth connection's floor may hold its first stream's
  // bytes only, and its second stream then opens when the first is read.
  for (size_t i = 0; i < got.size(); ++i) {
    std::shared_ptr<MuxedStream> stream;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      if (held_.size() <= i) return false;
      stream = held_[i];
      return true;
    })) << "streams arrived: "
        << i;
    readers.emplace_back(
        [this, &got, i, stream] { got[i] = runSync(io_.executor(), readAll(stream)); });
  }
  readers.clear();
  writers.clear();
  for (auto& ok : sent) EXPECT_EQ(ok, std::optional<bool>(true));
  for (auto& all : got) {
    ASSERT_TRUE(all && *all) << (all ? all->error().text() : "no result");
    EXPECT_TRUE(**all == pattern(kStreamBytes));
  }
  EXPECT_LE(budget_->used(), budget_->limit() + kConns * kFloor);

  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  for (auto& c : conns) runSync(io_.executor(), c->close());
  EXPECT_TRUE(eventually([&] { return budget_->used() == 0; })) << budget_->used();
}

// A peer that reads nothing gives no credit; what a writer still has for it waits in the writer
// instead of piling up in the stream's send buffer.
TEST_F(QuicReceiveBudgetTest, AWriterToAPeerThatReadsNothingHoldsLittleMoreThanItsWindow) {
  auto c = dial(server_.id());
  ASSERT_TRUE(c) << c.error().text();
  const size_t accepted = runSync(io_.executor(), [](std::shared_ptr<QuicConn> c) -> Task<size_t> {
    auto s = co_await c->openStream();
    if (!s) co_return 0;
    (*s)->setWriteDeadline(Clock::now() + 1s);
    const Bytes piece = pattern(64 * 1024);
    size_t taken = 0;
    while (taken < 8 * 1024 * 1024 && co_await (*s)->write(piece)) taken += piece.size();
    co_return taken;
  }(*c));
  EXPECT_GE(accepted, kWindow / 2);
  EXPECT_LE(accepted, kWindow / 2 + kUnsentBeyondCredit + 64 * 1024);
}

}  // namespace
}  // namespace korvel::libp2p::quic
