// Inbound limits against one hostile address: the hostile side connects from 127.0.0.2 (Linux
// loopback answers all of 127.0.0.0/8), the honest one from 127.0.0.1, and the honest one
// always gets in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "libp2p/host/echo_test_peer.h"
#include "libp2p/host/eventually_test_wait.h"
#include "libp2p/host/host.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/mss/multistream.h"
#include "libp2p/quic/addr.h"
#include "libp2p/quic/conn.h"
#include "libp2p/quic/endpoint.h"
#include "libp2p/transport/tcp.h"
#include "util/log.h"

namespace korvel::libp2p::admission_test {
namespace {

using testpeer::eventually;

using namespace std::chrono_literals;

constexpr std::string_view kEcho = "/korvel/echo/1.0.0";
constexpr std::string_view kHold = "/korvel/hold/1.0.0";
const auto kHostile = asio::ip::make_address("127.0.0.2");

// Reads until the stream ends, never answering: the stream stays open as long as the peer likes.
Task<void> holdHandler(std::shared_ptr<Stream> s) {
  std::array<uint8_t, 1024> buf{};
  while (co_await s->readSome(buf)) {
  }
}

// A TCP connection from `from`, upgraded as the dialler of `target` and taken into `host`:
// one more identity (or one more session of one) from that address. Runs on a strand of its own.
Task<Result<std::shared_ptr<Connection>>> dialFrom(std::shared_ptr<Host> host,
                                                   asio::ip::address from, PeerId target,
                                                   asio::ip::tcp::endpoint to) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind({from, 0}, ec);
  if (ec) co_return failf("bind {}: {}", from.to_string(), ec.message());
  auto [cec] = co_await socket.async_connect(to, kNoThrow);
  if (cec) co_return failf("connect: {}", cec.message());
  auto raw = std::make_shared<TcpConn>(std::move(socket));
  UpgradeRole role{true, target, tcpMultiaddr(raw->localEndpoint()),
                   tcpMultiaddr(raw->remoteEndpoint())};
  auto conn = co_await host->upgrade(raw, role);
  if (!conn) co_return fail(conn.error());
  (*conn)->outbound = true;
  if (auto added = host->adoptConnection(*conn); !added) co_return fail(added.error());
  co_return conn;
}

// A raw socket from `from` that sends `bytes` and then nothing.
struct RawFrom {
  RawFrom(asio::io_context& io, asio::ip::address from, asio::ip::tcp::endpoint to,
          const Bytes& bytes)
      : socket(io) {
    socket.open(asio::ip::tcp::v4());
    socket.bind({from, 0});
    socket.connect(to);
    if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
    socket.non_blocking(true);
  }
  // True once the host closed it, within the limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::array<uint8_t, 4096> buf{};
    while (Clock::now() < until) {
      boost::system::error_code ec;
      socket.read_some(asio::buffer(buf), ec);
      if (ec && ec != asio::error::would_block) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  asio::ip::tcp::socket socket;
};

// Passes a QUIC dialler's packets on to the server from 127.0.0.2 and drops every answer, so
// each dial leaves one handshake hanging at the server, as a flood of Initials does.
class InitialForwarder {
 public:
  explicit InitialForwarder(asio::ip::udp::endpoint server) : server_(server) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~InitialForwarder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  InitialForwarder(const InitialForwarder&) = delete;
  InitialForwarder& operator=(const InitialForwarder&) = delete;

  asio::ip::udp::endpoint endpoint() const { return {kHostile, port_}; }

 private:
  void run() {
    std::vector<uint8_t> buf(65'536);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_.port());
    ::inet_pton(AF_INET, server_.address().to_string().c_str(), &to.sin_addr);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (from.sin_port == to.sin_port && from.sin_addr.s_addr == to.sin_addr.s_addr) continue;
      ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
  }

  asio::ip::udp::endpoint server_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AdmissionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> makeHost(std::function<void(HostConfig&)> tweak = nullptr,
                                 std::string listen = "/ip4/127.0.0.1/tcp/0") {
    HostConfig cfg(*PrivateKey::generateEd25519());
    cfg.listenAddrs = {*Multiaddr::parse(listen)};
    if (tweak) tweak(cfg);
    auto host = Host::create(io_.executor(), cfg);
    EXPECT_TRUE(host.has_value());
    auto listened = run((*host)->listen());
    EXPECT_TRUE(listened.has_value()) << listened.error().text();
    (*host)->setStreamHandler(std::string(kEcho), testpeer::echoHandler);
    (*host)->setStreamHandler(std::string(kHold), holdHandler);
    hosts_.push_back(*host);
    return *host;
  }

  static Multiaddr p2pAddr(const std::shared_ptr<Host>& h) {
    return withPeerId(h->listenAddrs().at(0), h->id());
  }
  static asio::ip::tcp::endpoint tcpOf(const std::shared_ptr<Host>& h) {
    return *tcpEndpoint(h->listenAddrs().at(0));
  }

  template <class T>
  T run(Task<T> t) {
    return runSync(io_.executor(), std::move(t));
  }
  Result<std::shared_ptr<Connection>> dialFromAddress(const std::shared_ptr<Host>& h,
                                                      asio::ip::address from,
                                                      const std::shared_ptr<Host>& target) {
    return runSync(asio::make_strand(io_.executor()),
                   dialFrom(h, from, target->id(), tcpOf(target)));
  }

  // n identities from the hostile address, each with one session to target.
  std::vector<std::shared_ptr<Connection>> hostileSessions(const std::shared_ptr<Host>& target,
                                                           size_t n) {
    std::vector<std::shared_ptr<Connection>> out;
    for (size_t i = 0; i < n; ++i) {
      auto h = makeHost();
      auto c = dialFromAddress(h, kHostile, target);
      EXPECT_TRUE(c.has_value()) << c.error().text();
      if (c) out.push_back(*c);
    }
    return out;
  }

  // A new peer from 127.0.0.1 that connects to target and gets an echo.
  std::shared_ptr<Host> expectHonestEcho(const std::shared_ptr<Host>& target) {
    auto honest = makeHost();
    auto id = run(honest->connect(p2pAddr(target)));
    EXPECT_TRUE(id.has_value()) << id.error().text();
    std::vector<std::string> protos = {std::string(kEcho)};
    auto st = run(honest->newStream(target->id(), protos));
    EXPECT_TRUE(st.has_value()) << st.error().text();
    if (!st) return honest;
    EXPECT_TRUE(run((*st)->write(asBytes("hi"))).has_value());
    std::array<uint8_t, 2> got{};
    EXPECT_TRUE(run(readExact(**st, got)).has_value());
    run((*st)->close());
    return honest;
  }

  // Inbound connections of target whose stream count is back to zero (identify done).
  static bool allQuiet(const std::shared_ptr<Host>& target) {
    for (const auto& p : target->connectedPeers()) {
      for (const auto& c : target->connections(p)) {
        if (!c->isClosed() && c->session->streamCount() > 0) return false;
      }
    }
    return true;
  }

  void TearDown() override {
    for (auto& h : hosts_) run(h->close());
    hosts_.clear();
  }

  LogCapture log_;
  IoThreads io_{2};
  std::vector<std::shared_ptr<Host>> hosts_;
};

// Silent sockets and handshakes stalled at each step hold at most the per-address places; the
// rest of them are closed at once, and an honest peer connects meanwhile.
TEST_F(AdmissionTest, OneAddressHoldsAtMostItsPendingPlaces) {
  auto a = makeHost([](HostConfig& c) {
    c.maxPendingInbound = 8;
    c.maxPendingInboundPerAddress = 3;
    c.silentTimeout = 60s;
    c.upgradeTimeout = 60s;
  });
  Bytes noiseStall = concat(Bytes{0x13}, asBytes("/multistream/1.0.0\n"), Bytes{0x07},
                            asBytes("/noise\n"), Bytes{0x00, 0x20}, testpeer::pattern(32));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}},
      {"stall in multistream-select", concat(Bytes{0x13}, asBytes("/multistream/1.0.0\n"))},
      {"stall in the Noise handshake", noiseStall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawFrom>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawFrom>(io_.context(), kHostile, tcpOf(a), c.bytes));
    }
    ASSERT_TRUE(eventually([&] { return a->pendingInbound() == 3; }));
    for (int i = 0; i < 3; ++i) {
      RawFrom excess(io_.context(), kHostile, tcpOf(a), c.bytes);
      EXPECT_TRUE(excess.closedWithin(5000ms));
    }
    expectHonestEcho(a);
    EXPECT_EQ(a->pendingInbound(), 3u);
    held.clear();
    ASSERT_TRUE(eventually([&] { return a->pendingInbound() == 0; }));
  }
  EXPECT_TRUE(log_.contains(
      "libp2p: limit of 3 connections being set up per address reached by 127.0.0.2"));
}

// A socket that says nothing loses its place at the silent deadline; one that has spoken keeps
// it until the whole upgrade's.
TEST_F(AdmissionTest, ASilentConnectionIsClosedBeforeTheUpgradeDeadline) {
  auto a = makeHost([](HostConfig& c) {
    c.silentTimeout = 3s;
    c.upgradeTimeout = 60s;
  });
  RawFrom talking(io_.context(), kHostile, tcpOf(a),
                  concat(Bytes{0x13}, asBytes("/multistream/1.0.0\n")));
  ASSERT_TRUE(eventually([&] { return a->pendingInbound() == 1; }));
  RawFrom silent(io_.context(), kHostile, tcpOf(a), {});
  EXPECT_TRUE(silent.closedWithin(20'000ms));
  // The peer can see the close a moment before the host forgets the socket.
  EXPECT_TRUE(eventually([&] { return a->pendingInbound() == 1u; }));
}

// Upgraded sessions from one address, under as many identities as it likes, stop at the
// per-address cap; an honest peer still connects.
TEST_F(AdmissionTest, OneAddressHoldsAtMostItsConnections) {
  auto a = makeHost([](HostConfig& c) {
    c.maxInboundPerAddress = 3;
    c.idleAfter = std::chrono::hours(1);
  });
  // Refused at accept, or (when the last place was taken meanwhile) closed after the upgrade.
  std::vector<std::shared_ptr<Connection>> sessions;
  for (int i = 0; i < 5; ++i) {
    auto c = dialFromAddress(makeHost(), kHostile, a);
    if (c) sessions.push_back(*c);
  }
  auto alive = [&] {
    return std::count_if(sessions.begin(), sessions.end(),
                         [](const auto& c) { return !c->isClosed(); });
  };
  ASSERT_TRUE(eventually([&] { return alive() == 3 && a->inboundConnections() == 3; }));
  expectHonestEcho(a);
  EXPECT_EQ(a->inboundConnections(), 4u);
  EXPECT_EQ(alive(), 3);
  EXPECT_TRUE(log_.contains("libp2p: limit of 3 connections per address reached by 127.0.0.2"));
}

// At the connection cap the connection idle longest makes room for a newcomer; one with a
// stream open is kept, and with none idle the newcomer is refused.
TEST_F(AdmissionTest, IdleConnectionsMakeRoomAtTheCap) {
  auto a = makeHost([](HostConfig& c) {
    c.maxInboundConnections = 3;
    c.idleTrimHeadroom = 0;
    c.idleAfter = 0ms;
  });
  // One after the other, each done with identify before the next: idle since in this order.
  std::vector<std::shared_ptr<Connection>> sessions;
  for (size_t i = 0; i < 3; ++i) {
    auto more = hostileSessions(a, 1);
    ASSERT_EQ(more.size(), 1u);
    sessions.push_back(more[0]);
    ASSERT_TRUE(eventually([&] { return allQuiet(a) && a->inboundConnections() == i + 1; }));
  }
  std::vector<std::shared_ptr<MuxedStream>> holds;
  auto holdOn = [&](const std::shared_ptr<Connection>& c) {
    auto st = run(c->session->openStream());
    ASSERT_TRUE(st.has_value());
    std::vector<std::string> hold = {std::string(kHold)};
    ASSERT_TRUE(run(mss::select(**st, hold)).has_value());
    holds.push_back(*st);
  };
  auto busyAtA = [&] {
    size_t busy = 0;
    for (const auto& p : a->connectedPeers()) {
      for (const auto& c : a->connections(p)) busy += c->session->streamCount() > 0 ? 1 : 0;
    }
    return busy;
  };
  // The oldest keeps a stream open: the next oldest is the one to go.
  holdOn(sessions[0]);
  ASSERT_TRUE(eventually([&] { return busyAtA() == 1; }));

  auto honest = expectHonestEcho(a);
  EXPECT_TRUE(eventually([&] { return sessions[1]->isClosed(); }));
  EXPECT_FALSE(sessions[0]->isClosed());
  EXPECT_FALSE(sessions[2]->isClosed());
  EXPECT_TRUE(log_.contains("libp2p: closing idle connections to make room"));

  // Every connection busy: the next one is refused and the busy ones stay.
  holdOn(sessions[2]);
  holdOn(honest->connections(a->id()).at(0));
  ASSERT_TRUE(eventually([&] { return busyAtA() == 3; }));
  auto late = makeHost();
  auto r = run(late->connect(p2pAddr(a), Clock::now() + 3s));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(sessions[0]->isClosed());
  EXPECT_FALSE(sessions[2]->isClosed());
  EXPECT_TRUE(log_.contains(
      "libp2p: limit of 3 inbound connections reached, none idle; refused 127.0.0.1"));
}

// Hanging QUIC handshakes from one address take at most its places; a QUIC peer from another
// address completes its handshake meanwhile.
TEST_F(AdmissionTest, HangingQuicHandshakesFromOneAddressLeaveRoom) {
  auto quicOnly = [](HostConfig& c) {
    c.enableQuic = true;
    c.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")};
    c.quic.maxPendingInbound = 4;
    c.maxPendingQuicPerAddress = 2;
  };
  auto a = makeHost(quicOnly);
  auto server = *quic::quicEndpoint(a->listenAddrs().at(0));
  InitialForwarder forwarder(server);

  auto key = *PrivateKey::generateEd25519();
  auto tls = *quic::TlsContext::create(key);
  auto hostile = *quic::Endpoint::open(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                       tls, quic::Config{}, false);
  hostile->start();
  std::vector<std::future<Result<std::shared_ptr<quic::QuicConn>>>> dials;
  for (int i = 0; i < 4; ++i) {
    dials.push_back(asio::co_spawn(io_.executor(),
                                   hostile->dial(forwarder.endpoint(), a->id(), Clock::now() + 60s),
                                   asio::use_future));
  }
  ASSERT_TRUE(eventually([&] {
    return log_.contains("libp2p: limit of 2 QUIC handshakes per address reached by 127.0.0.2");
  }));

  auto honest = makeHost(quicOnly);
  auto id = run(honest->connect(p2pAddr(a), Clock::now() + 10s));
  EXPECT_TRUE(id.has_value()) << id.error().text();
  run(hostile->close());
  for (auto& d : dials) EXPECT_FALSE(d.get().has_value());
}

// Our address as peers see it is used once peers from enough distinct addresses report it,
// not on the word of the first, nor of many identities at one address.
TEST_F(AdmissionTest, AnObservedAddressNeedsReportsFromDistinctAddresses) {
  auto s = makeHost([](HostConfig& c) { c.observedAddrConfirmations = 3; });
  auto identified = [&](const PeerId& p) { return !s->peerStore().protocols(p).empty(); };
  for (int i = 0; i < 3; ++i) {
    auto r = makeHost();
    ASSERT_TRUE(run(r->connect(p2pAddr(s))).has_value());
    ASSERT_TRUE(eventually([&] { return identified(r->id()); }));
  }
  EXPECT_TRUE(s->observedAddrs().empty());

  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    auto r = makeHost();
    auto c = dialFromAddress(r, asio::ip::make_address(from), s);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    ASSERT_TRUE(eventually([&] { return identified(r->id()); }));
  }
  ASSERT_TRUE(eventually([&] { return !s->observedAddrs().empty(); }));
  EXPECT_EQ(s->observedAddrs(), std::vector<Multiaddr>{s->listenAddrs().at(0)});
}

}  // namespace
}  // namespace korvel::libp2p::admission_test
