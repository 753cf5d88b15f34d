/*
 * Runs real hosts against each other, and against bare sockets, over the loopback interface, and
 * checks what a caller sees: connections, streams, errors, limits and clean-up. The fixture owns
 * the io threads, builds listening hosts with the same three stream handlers, and closes them
 * after each test. Test bodies run on the test's own thread and turn coroutines into plain calls,
 * while handlers and spawned tasks run on the io threads. State on the far side of a connection
 * therefore changes a little later than the local call returns, and is polled for. TCP cases come
 * first, then QUIC ones, then two checks that need no running host.
 */
#include "libp2p/host/host.h"

#include <filesystem>
#include <random>

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "libp2p/host/echo_test_peer.h"
#include "libp2p/host/eventually_test_wait.h"
#include "libp2p/host/interface_addrs.h"
#include "libp2p/host/silent_test_listener.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/quic/addr.h"
#include "libp2p/transport/tcp.h"

namespace korvel::libp2p {
namespace {

using testpeer::eventually;

using namespace std::chrono_literals;
using testpeer::echoHandler;
using testpeer::pattern;

constexpr std::string_view kEcho = "/korvel/echo/1.0.0";
constexpr std::string_view kSilent = "/korvel/silent/1.0.0";
constexpr std::string_view kHold = "/korvel/hold/1.0.0";

// Reads and never answers, until the stream ends.
Task<void> silentHandler(std::shared_ptr<Stream> s) {
  std::array<uint8_t, 1024> buf{};
  // The bytes are dropped. Any error ends the loop, so the end of the stream, a reset and a closed
  // host all let the coroutine finish.
  while (co_await s->readSome(buf)) {
  }
}

// Keeps the stream and reads nothing until let go, then reads until the stream ends.
Task<void> holdHandler(std::shared_ptr<Stream> s, std::shared_ptr<std::atomic<bool>> letGo) {
  // Polls the flag every 10 ms. Awaiting the timer gives the io thread back between looks, so many
  // held streams do not starve the fixture's two threads.
  asio::steady_timer tick(s->executor());
  while (!*letGo) {
    tick.expires_after(10ms);
    co_await tick.async_wait(kNoThrow);
  }
  // Reading starts only after release. Until then everything the peer sent stays unread, which is
  // what the credit test counts.
  co_await silentHandler(std::move(s));
}

// Counts the entries of /proc/self/fd, so it needs Linux. The iterator's own descriptor is in the
// listing, so each count is one too high by the same amount and only comparisons between two
// counts mean anything.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Collects bytes until the peer ends its side. The end of the stream is the one error that counts
// as success; on any other error the bytes read so far are discarded and the caller gets just the
// error.
Task<Result<Bytes>> readAll(std::shared_ptr<MuxedStream> s) {
  Bytes out;
  std::array<uint8_t, 32 * 1024> buf{};
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      if (isNetError(n.error(), NetErrc::kEof)) co_return out;
      co_return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Takes the data by reference, so the caller must keep it alive until the task is done. Only the
// sending half is closed, and the echo can still be read from the same stream. A failed write
// returns before the close.
Task<Result<>> writeAndClose(std::shared_ptr<MuxedStream> s, const Bytes& data) {
  if (auto w = co_await s->write(data); !w) co_return w;
  co_return co_await s->closeWrite();
}

// Members are destroyed in reverse order, so the hosts go before the io threads they run on.
class HostTest : public ::testing::Test {
 protected:
  // Returns a host that is already listening, with the echo, silent and hold handlers set. The
  // tweak runs last on the config, so it can replace anything set before it, the listen address
  // included.
  std::shared_ptr<Host> makeHost(KeyType type = KeyType::kEd25519,
                                 std::function<void(HostConfig&)> tweak = nullptr) {
    auto key =
        type == KeyType::kEd25519 ? PrivateKey::generateEd25519() : PrivateKey::generateSecp256k1();
    // These checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function that returns a host cannot do.
    EXPECT_TRUE(key.has_value());
    HostConfig cfg(*key);
    // Port 0 lets the system pick a free port, so hosts never collide. The real port has to be
    // read back from listenAddrs() after listen().
    cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    if (tweak) tweak(cfg);
    auto host = Host::create(io_.executor(), cfg);
    EXPECT_TRUE(host.has_value());
    auto listened = run((*host)->listen());
    EXPECT_TRUE(listened.has_value()) << listened.error().text();
    (*host)->setStreamHandler(std::string(kEcho),
                              [](std::shared_ptr<Stream> s) { return echoHandler(std::move(s)); });
    (*host)->setStreamHandler(std::string(kSilent), [](std::shared_ptr<Stream> s) {
      return silentHandler(std::move(s));
    });
    (*host)->setStreamHandler(std::string(kHold), [letGo = letGo_](std::shared_ptr<Stream> s) {
      return holdHandler(std::move(s), letGo);
    });
    hosts_.push_back(*host);
    return *host;
  }

  // Joins the first listen address with the host's id, so that a dial knows which identity to
  // expect. The host must be listening: at(0) throws on an empty list.
  static Multiaddr p2pAddr(const std::shared_ptr<Host>& h) {
    return withPeerId(h->listenAddrs().at(0), h->id());
  }

  // Blocks the test thread until the task finishes on the io threads and hands back its result.
  template <class T>
  T run(Task<T> t) {
    return runSync(io_.executor(), std::move(t));
  }

  // Echo of n bytes from `from` to `to`, byte-exact.
  void expectEcho(const std::shared_ptr<Host>& from, const std::shared_ptr<Host>& to, size_t n) {
    std::vector<std::string> protos = {std::string(kEcho)};
    auto st = run(from->newStream(to->id(), protos));
    ASSERT_TRUE(st.has_value()) << st.error().text();
    std::shared_ptr<MuxedStream> s = *st;
    const Bytes data = pattern(n);
    // The write runs on the io threads while this thread reads. Writing all of a multi-megabyte
    // payload before reading any of it could stall, with both directions waiting for window space.
    auto writer = asio::co_spawn(io_.executor(), writeAndClose(s, data), asio::use_future);
    auto got = run(readAll(s));
    // Waiting for the writer matters beyond its result: it holds a reference to the local data,
    // and a future from use_future does not block when destroyed.
    ASSERT_TRUE(writer.get().has_value());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The length is checked by itself so that a short echo reports how many bytes came back.
    EXPECT_EQ(got->size(), n);
    EXPECT_TRUE(*got == data);
  }

  void TearDown() override {
    *letGo_ = true;
    // The flag is set before this loop, so held handlers stop waiting and move on to reading,
    // which ends as the hosts close. Some tests have closed a host already, so close() must bear a
    // second call.
    for (auto& h : hosts_) run(h->close());
    hosts_.clear();
  }

  IoThreads io_{2};
  std::vector<std::shared_ptr<Host>> hosts_;
  // Shared, since each host's hold handler keeps its own reference to the flag.
  std::shared_ptr<std::atomic<bool>> letGo_ = std::make_shared<std::atomic<bool>>(false);
};

// Every peer here is on one address: one report of where we are seen is taken.
void oneObserver(HostConfig& cfg) { cfg.observedAddrConfirmations = 1; }

TEST_F(HostTest, DialByAddressIdentifiesAndEchoes) {
  auto a = makeHost(KeyType::kSecp256k1);
  auto b = makeHost(KeyType::kEd25519, oneObserver);
  auto id = run(b->connect(p2pAddr(a)));
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, a->id());
  EXPECT_EQ(b->connectedness(a->id()), Connectedness::kConnected);
  // The dialling side knows of the connection when connect() returns; the accepting side may
  // record it slightly later, so this is polled.
  EXPECT_TRUE(eventually([&] { return a->connectedness(b->id()) == Connectedness::kConnected; }));

  // identify ran both ways.
  EXPECT_TRUE(eventually([&] { return !b->peerStore().protocols(a->id()).empty(); }));
  auto protos = b->peerStore().protocols(a->id());
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  EXPECT_EQ(b->peerStore().agentVersion(a->id()), "korvel");
  EXPECT_TRUE(eventually([&] { return !a->peerStore().protocols(b->id()).empty(); }));
  ASSERT_TRUE(a->peerStore().publicKey(b->id()).has_value());
  EXPECT_TRUE(*a->peerStore().publicKey(b->id()) == b->identity().publicKey());
  // Only one peer reports to b, so the lowered confirmation count is what lets a single report
  // suffice.
  EXPECT_TRUE(eventually([&] { return !b->observedAddrs().empty(); }));

  expectEcho(b, a, 1);
  // 256 * 1024 + 1 is 262145 bytes, one past the 256 KiB initial stream window of the yamux
  // specification, so the transfer cannot finish without a window update.
  expectEcho(b, a, 256 * 1024 + 1);
  // Now the host that was dialled opens the stream.
  expectEcho(a, b, 3 * 1024 * 1024);
  auto rtt = run(a->ping(b->id()));
  ASSERT_TRUE(rtt.has_value()) << rtt.error().text();
}

TEST_F(HostTest, OneConnectionPerPeerForConcurrentCallers) {
  auto a = makeHost();
  auto b = makeHost();
  // The calls below pass an empty address list, so the dial can only take its addresses from the
  // peer store.
  b->peerStore().addAddrs(a->id(), a->listenAddrs());
  std::vector<std::future<Result<>>> calls;
  for (int i = 0; i < 6; ++i) {
    PeerInfo info{a->id(), {}};
    // All six calls are started before any is waited for, so they overlap. Each must succeed, yet
    // one connection must be left at the end.
    calls.push_back(asio::co_spawn(io_.executor(), b->connect(info), asio::use_future));
  }
  for (auto& c : calls) ASSERT_TRUE(c.get().has_value());
  expectEcho(b, a, 10);
  expectEcho(b, a, 10);
  EXPECT_EQ(b->connections(a->id()).size(), 1u);
}

TEST_F(HostTest, DialRefusesAPeerWithAnotherId) {
  auto a = makeHost();
  auto b = makeHost();
  auto impostor = makeHost();
  // The address of one host with the id of another: the TCP connection succeeds and the handshake
  // then proves the wrong identity.
  auto wrong = withPeerId(a->listenAddrs().at(0), impostor->id());
  auto r = run(b->connect(wrong));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("peer id mismatch"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find(a->listenAddrs().at(0).toString()), std::string::npos);
  // A failed identity check must leave no connection filed under the id that was asked for.
  EXPECT_EQ(b->connectedness(impostor->id()), Connectedness::kNotConnected);
}

TEST_F(HostTest, UnsupportedProtocolFailsTheStreamNotTheConnection) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(run(b->connect(p2pAddr(a))).has_value());
  std::vector<std::string> protos = {"/nobody/1.0.0"};
  auto st = run(b->newStream(a->id(), protos));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("protocols not supported"), std::string::npos);
  // The echo after the refused stream shows that the failed negotiation did not harm the
  // connection.
  expectEcho(b, a, 5);
  // After the handler goes, the protocol goes too.
  a->removeStreamHandler(std::string(kEcho));
  std::vector<std::string> echo = {std::string(kEcho)};
  EXPECT_FALSE(run(b->newStream(a->id(), echo)).has_value());
}

TEST_F(HostTest, StreamDeadlineSaysTimedOut) {
  auto a = makeHost();
  auto b = makeHost();
  // The silent handler keeps its side open and never writes, so the read deadline is all that can
  // end the read below.
  std::vector<std::string> protos = {std::string(kSilent)};
  b->peerStore().addAddrs(a->id(), a->listenAddrs());
  auto st = run(b->newStream(a->id(), protos));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  (*st)->setReadDeadline(Clock::now() + 200ms);
  std::array<uint8_t, 8> buf{};
  auto r = run((*st)->readSome(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("deadline exceeded"), std::string::npos);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos);
}

TEST_F(HostTest, DialDeadlineSaysTimedOut) {
  auto b = makeHost();
  // A listener that accepts and then says nothing: the upgrade never finishes.
  asio::ip::tcp::acceptor mute(io_.context(),
                               asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A valid id that no host here has. The dial never gets as far as comparing it, because no
  // handshake answer arrives.
  auto other = PrivateKey::generateEd25519();
  PeerId peer = PeerId::fromPublicKey(other->publicKey());
  // Nothing ever calls accept on this socket. The kernel completes TCP connections for a listening
  // socket by itself, so the connect succeeds and the dial hangs in the upgrade.
  b->peerStore().addAddrs(peer, {tcpMultiaddr(mute.local_endpoint())});
  auto start = Clock::now();
  PeerInfo info{peer, {}};
  auto r = run(b->connect(info, Clock::now() + 300ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kTimedOut)) << r.error().text();
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos);
  // A loose bound: it shows that the 300 ms deadline ended the dial, while leaving room for a slow
  // machine.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(HostTest, ADialTriesOnlyTheAddressesItIsGivenEachUnderItsOwnTimeOut) {
  auto a = makeHost();
  auto b = makeHost(KeyType::kEd25519, [](HostConfig& c) { c.addrDialTimeout = 300ms; });
  testpeer::SilentListener stale;
  const Multiaddr silent = *Multiaddr::parse(stale.addr());
  // An address the peer once had: stored, but not among those the next dial is given.
  b->peerStore().addAddrs(a->id(), {silent});
  PeerInfo given{a->id(), {a->listenAddrs().at(0)}};
  auto r = run(b->connect(given, Clock::now() + 60s));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // No connection reached the stored address, so the dial did not add stored addresses to the one
  // it was given.
  EXPECT_EQ(stale.accepted(), 0);
  // Without this the next connect() could be answered by the live connection and would try no
  // address at all. The wait after it is needed for the same reason.
  run(b->disconnect(a->id()));
  ASSERT_TRUE(
      eventually([&] { return b->connectedness(a->id()) == Connectedness::kNotConnected; }));

  // Given a silent address first, the dial leaves it after its own time-out and gets through
  // on the next one, long before the whole dial's minute is spent.
  PeerInfo both{a->id(), {silent, a->listenAddrs().at(0)}};
  r = run(b->connect(both, Clock::now() + 60s));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(eventually([&] { return stale.accepted() == 1; }));
}

TEST_F(HostTest, ADialByOtherAddressesDoesNotWaitOnOneInFlight) {
  auto a = makeHost();
  auto b = makeHost();
  testpeer::SilentListener stale;
  PeerInfo stuck{a->id(), {*Multiaddr::parse(stale.addr())}};
  auto first =
      asio::co_spawn(io_.executor(), b->connect(stuck, Clock::now() + 10s), asio::use_future);
  // Waits until the listener has taken the first dial, so the second one surely starts while the
  // first is stuck.
  ASSERT_TRUE(eventually([&] { return stale.accepted() == 1; }, 30'000ms));
  PeerInfo good{a->id(), {a->listenAddrs().at(0)}};
  auto r = run(b->connect(good, Clock::now() + 60s));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  expectEcho(b, a, 10);
  // The stuck dial fails by its own deadline of 10 s at the latest, even though the two hosts are
  // connected by then. get() also keeps the listener alive until that dial is over.
  EXPECT_FALSE(first.get().has_value());
}

// A raw TCP client against the host's listener.
struct RawClient {
  explicit RawClient(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  // True once the host closed the connection, within the limit.
  bool closedByPeerWithin(std::chrono::milliseconds limit) {
    // Non-blocking reads let the loop keep to its limit. The mode stays on afterwards, so blocking
    // writes belong before this call.
    socket.non_blocking(true);
    auto until = Clock::now() + limit;
    std::array<uint8_t, 4096> buf{};
    while (Clock::now() < until) {
      boost::system::error_code ec;
      socket.read_some(asio::buffer(buf), ec);
      // would_block only means that nothing has arrived yet. Any other error, such as end of file
      // or a reset, counts as closed; bytes the host sent are read and ignored.
      if (ec && ec != asio::error::would_block) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(HostTest, SurvivesGarbageAndStalledConnections) {
  // The short upgrade time-out is what ends the connections that stall or send nothing. The 5 s
  // limit below is slack on top of it.
  auto a = makeHost(KeyType::kEd25519, [](HostConfig& c) { c.upgradeTimeout = 300ms; });
  auto ep = *tcpEndpoint(a->listenAddrs().at(0));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Multistream messages carry a length that includes the newline: "/multistream/1.0.0" is 18
  // characters, so 19 or 0x13, and "/noise" is 6, so 0x07. The second case is thus well formed and
  // simply stops.
  const std::vector<Case> cases = {
      {"garbage", pattern(500)},
      {"stall after the security proposal",
       concat(Bytes{0x13}, asBytes("/multistream/1.0.0\n"), Bytes{0x07}, asBytes("/noise\n"))},
      {"nothing at all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(io_.context());
    raw.socket.connect(ep);
    if (!c.bytes.empty()) asio::write(raw.socket, asio::buffer(c.bytes));
    EXPECT_TRUE(raw.closedByPeerWithin(5000ms));
  }
  auto b = makeHost();
  ASSERT_TRUE(run(b->connect(p2pAddr(a))).has_value());
  expectEcho(b, a, 100);
}

TEST_F(HostTest, PendingInboundCapClosesTheExcess) {
  auto a = makeHost(KeyType::kEd25519, [](HostConfig& c) {
    c.maxPendingInbound = 1;
    c.upgradeTimeout = 3000ms;
  });
  auto ep = *tcpEndpoint(a->listenAddrs().at(0));
  RawClient first(io_.context());
  first.socket.connect(ep);
  // Gives the host time to take the first connection as pending, so that the second is the one
  // over the cap.
  std::this_thread::sleep_for(100ms);
  RawClient second(io_.context());
  second.socket.connect(ep);
  // One second is well under the 3 s upgrade time-out, so a close here comes from the cap.
  EXPECT_TRUE(second.closedByPeerWithin(1000ms));
  // At most about 100 + 1000 + 300 ms have passed by the end of this check, still short of 3 s, so
  // the first connection must be open.
  EXPECT_FALSE(first.closedByPeerWithin(300ms));
}

// A peer that opens streams and sends on them while nothing reads gets no more than its
// connection's stream count and credit; the host's total stops the next peer; honest streams
// still run, and the credit comes back once the streams end.
TEST_F(HostTest, StreamsNobodyReadsAreHeldToTheBudgets) {
  constexpr uint64_t kWindow = yamux::kInitialWindow;
  // Identify opens streams of its own, which would use up stream slots and credit and upset the
  // exact numbers below.
  auto quiet = [](HostConfig& c) { c.identifyOnConnect = false; };
  auto a = makeHost(KeyType::kEd25519, [](HostConfig& c) {
    c.identifyOnConnect = false;
    c.yamux.maxInboundStreams = 4;
    // Two limits are in play: four streams on one connection, and six windows over the whole host.
    // One peer can thus reach its own limit while two windows remain for others.
    c.maxReceiveCredit = 6 * kWindow;
  });
  auto b = makeHost(KeyType::kEd25519, quiet);
  auto c = makeHost(KeyType::kEd25519, quiet);
  std::vector<std::string> hold = {std::string(kHold)};
  // Opens n streams nobody reads and fills most of each window (the rest went to negotiation);
  // how many the host took.
  auto flood = [&](const std::shared_ptr<Host>& from, int n,
                   std::vector<std::shared_ptr<Stream>>& kept) {
    int opened = 0;
    for (int i = 0; i < n; ++i) {
      auto st = run(from->newStream(a->id(), hold));
      // A refused stream is skipped and the loop goes on, so the result shows how many of all n
      // attempts were taken.
      if (!st) continue;
      // The write must fit in the window, because nothing reads it and run() would otherwise never
      // return.
      EXPECT_TRUE(run((*st)->write(pattern(200 * 1024))).has_value());
      // Holding the stream keeps it open, and so keeps its credit in use.
      kept.push_back(*st);
      ++opened;
    }
    return opened;
  };
  ASSERT_TRUE(run(b->connect(p2pAddr(a))).has_value());
  ASSERT_TRUE(run(c->connect(p2pAddr(a))).has_value());
  std::vector<std::shared_ptr<Stream>> kept;
  EXPECT_EQ(flood(b, 6, kept), 4);  // the connection's stream count
  EXPECT_TRUE(eventually([&] { return a->receiveCredit() == 4 * kWindow; }));
  // Another peer's stream is served, its window held to the room that is left.
  expectEcho(c, a, 2 * 1024 * 1024);
  // The echo stream's credit must be back before the next flood, or fewer than two windows would
  // be free.
  EXPECT_TRUE(eventually([&] { return a->receiveCredit() == 4 * kWindow; }));
  // Four windows are held by b's streams, so of three attempts by c two are taken: 4 + 2 = 6. The
  // third is within c's own limit of four streams, so only the host's total can refuse it.
  EXPECT_EQ(flood(c, 3, kept), 2);  // the host's total
  EXPECT_EQ(a->receiveCredit(), 6 * kWindow);

  *letGo_ = true;
  kept.clear();
  run(b->disconnect(a->id()));
  run(c->disconnect(a->id()));
  EXPECT_TRUE(eventually([&] { return a->receiveCredit() == 0; })) << a->receiveCredit();
  // b has just disconnected, so this echo needs a fresh dial, and credit that has come back.
  expectEcho(b, a, 100);
}

// Many connections that send garbage, nothing, or stop part way through the handshake, more
// at once than may be upgraded: each is closed, the pending count and the descriptors return
// to where they were, and a real peer is served throughout and after.
TEST_F(HostTest, ListenerFloodLeavesNothingBehind) {
  auto a = makeHost(KeyType::kEd25519, [](HostConfig& c) {
    c.maxPendingInbound = 8;
    c.upgradeTimeout = 500ms;
  });
  auto b = makeHost();
  // Connected before the flood, so the real peer does not compete with it for one of the eight
  // pending places.
  ASSERT_TRUE(run(b->connect(p2pAddr(a))).has_value());
  expectEcho(b, a, 100);
  auto ep = *tcpEndpoint(a->listenAddrs().at(0));
  // Taken with b already connected: both ends of every connection live in this process, so those
  // sockets belong to the baseline.
  const size_t fdsBefore = openDescriptors();
  {
    // A fixed seed gives the same bytes on each run.
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<RawClient>> raws;
    // Thirty connections, ten of each kind, against a cap of eight.
    for (int i = 0; i < 30; ++i) {
      auto r = std::make_unique<RawClient>(io_.context());
      r->socket.connect(ep);
      Bytes send;
      switch (i % 3) {
        case 0:  // random bytes
          send.resize(1 + rng() % 2000);
          for (auto& x : send) x = static_cast<uint8_t>(rng());
          break;
        case 1:  // nothing at all
          break;
        case 2: {  // security agreed, then the first handshake message and silence
          // After the agreed protocol comes a two-byte big-endian length, 0x0020 or 32, and the
          // loop below supplies exactly 32 bytes, so the message is complete in size.
          send = concat(Bytes{0x13}, asBytes("/multistream/1.0.0\n"), Bytes{0x07},
                        asBytes("/noise\n"), Bytes{0x00, 0x20});
          for (int k = 0; k < 32; ++k) send.push_back(static_cast<uint8_t>(rng()));
          break;
        }
      }
      if (!send.empty()) asio::write(r->socket, asio::buffer(send));
      raws.push_back(std::move(r));
    }
    auto rtt = run(b->ping(a->id()));
    EXPECT_TRUE(rtt.has_value()) << rtt.error().text();
    expectEcho(b, a, 64 * 1024);
    for (auto& r : raws) EXPECT_TRUE(r->closedByPeerWithin(5000ms));
  }
  // The block above has ended and destroyed the clients, so their ends no longer add to the
  // descriptor count and it can return to exactly the baseline.
  EXPECT_TRUE(eventually([&] { return a->pendingInbound() == 0; }));
  EXPECT_TRUE(eventually([&] { return openDescriptors() == fdsBefore; }))
      << openDescriptors() << " descriptors, " << fdsBefore << " before";
  auto c = makeHost();
  ASSERT_TRUE(run(c->connect(p2pAddr(a))).has_value());
  expectEcho(c, a, 100);
}

// Each push may bring new addresses; the peer's record stops growing at its cap.
TEST_F(HostTest, IdentifyPushesDoNotGrowAPeersAddressesWithoutEnd) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(run(b->connect(p2pAddr(a))).has_value());
  std::vector<std::string> push = {std::string(identify::kPushProtocolId)};
  // Five rounds of 40 different addresses make 200, far more than the 64 the record may hold. The
  // round is part of the address, so no push repeats an earlier one.
  for (int round = 0; round < 5; ++round) {
    identify::Info info;
    info.publicKey = b->identity().publicKey();
    for (int i = 0; i < 40; ++i) {
      info.listenAddrs.push_back(
          *Multiaddr::parse(fmt::format("/ip4/10.0.{}.{}/tcp/4001", round, i)));
    }
    auto st = run(b->newStream(a->id(), push));
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // b plays the sending side here: it opens the push stream and writes the identify message
    // itself.
    ASSERT_TRUE(run(identify::serve(*st, info)).has_value());
  }
  EXPECT_TRUE(eventually([&] { return a->peerStore().addrs(b->id()).size() == 64; }))
      << a->peerStore().addrs(b->id()).size();
  // The second round already passes 64, since 40 + 40 is 80, so later pushes may still be in
  // progress when the wait above succeeds. The pause lets them land before the size is checked
  // again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->peerStore().addrs(b->id()).size(), 64u);
}

TEST_F(HostTest, PeerDroppingMidStreamFailsOnlyThatStream) {
  auto a = makeHost();
  auto b = makeHost();
  // Set from an io thread by the sink handler. A promise takes one value, so only one stream may
  // be opened to the sink.
  std::promise<Result<Bytes>> seen;
  a->setStreamHandler("/korvel/sink/1.0.0", [&seen](std::shared_ptr<Stream> s) -> Task<void> {
    seen.set_value(co_await readAll(s));
  });
  std::vector<std::string> protos = {"/korvel/sink/1.0.0"};
  b->peerStore().addAddrs(a->id(), a->listenAddrs());
  auto st = run(b->newStream(a->id(), protos));
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(run((*st)->write(pattern(1000))).has_value());
  // Cuts the session without ending the stream first, as a peer that vanishes would.
  for (auto& c : b->connections(a->id())) c->session->abort();
  auto f = seen.get_future();
  // A bounded wait, so a handler that is never woken fails the test and does not hang it.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto got = f.get();
  ASSERT_FALSE(got.has_value());
  // The reader must be able to tell a cut from a proper end: readAll would have returned the 1000
  // bytes as a success on kEof.
  EXPECT_TRUE(isNetError(got.error(), NetErrc::kClosed)) << got.error().text();
  EXPECT_TRUE(
      eventually([&] { return a->connectedness(b->id()) == Connectedness::kNotConnected; }));
  auto c = makeHost();
  ASSERT_TRUE(run(c->connect(p2pAddr(a))).has_value());
  expectEcho(c, a, 100);
}

TEST_F(HostTest, CloseEndsConnectionsAndListening) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(run(b->connect(p2pAddr(a))).has_value());
  std::vector<std::string> protos = {std::string(kSilent)};
  auto st = run(b->newStream(a->id(), protos));
  ASSERT_TRUE(st.has_value());
  // Read before close(), while the host still has a listen address to give.
  auto addr = p2pAddr(a);
  run(a->close());
  std::array<uint8_t, 8> buf{};
  auto r = run((*st)->readSome(buf));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(
      eventually([&] { return b->connectedness(a->id()) == Connectedness::kNotConnected; }));
  EXPECT_FALSE(run(b->connect(addr, Clock::now() + 2s)).has_value());
}

// Replaces the whole address list, dropping the TCP default. Anything to be added to the list must
// come after this call, as in the next test.
void quicOnly(HostConfig& cfg) {
  cfg.enableQuic = true;
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")};
}

TEST_F(HostTest, QuicConnectionsIdentifyPingAndEcho) {
  auto a = makeHost(KeyType::kSecp256k1, quicOnly);
  auto b = makeHost(KeyType::kEd25519, [](HostConfig& cfg) {
    quicOnly(cfg);
    oneObserver(cfg);
    cfg.listenAddrs.push_back(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  });
  ASSERT_TRUE(quic::isQuicAddr(a->listenAddrs().at(0)));
  auto id = run(b->connect(p2pAddr(a)));
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, a->id());
  auto conns = b->connections(a->id());
  ASSERT_EQ(conns.size(), 1u);
  // b listens on TCP as well, so the connection's own address is checked to show that QUIC carried
  // it.
  EXPECT_TRUE(quic::isQuicAddr(conns[0]->remoteAddr));
  EXPECT_EQ(b->connectedness(a->id()), Connectedness::kConnected);
  EXPECT_TRUE(eventually([&] { return a->connectedness(b->id()) == Connectedness::kConnected; }));
  // The accepting side must know the dialler's key too, not only the other way round.
  ASSERT_TRUE(a->connections(b->id()).at(0)->remoteKey.has_value());

  // identify over QUIC streams, both ways; b lists its QUIC and TCP addresses.
  EXPECT_TRUE(eventually([&] { return !b->peerStore().protocols(a->id()).empty(); }));
  auto protos = b->peerStore().protocols(a->id());
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  EXPECT_TRUE(eventually([&] { return a->peerStore().addrs(b->id()).size() >= 2; }));
  EXPECT_TRUE(eventually([&] { return !b->observedAddrs().empty(); }));
  EXPECT_TRUE(quic::isQuicAddr(b->observedAddrs().at(0)));

  expectEcho(b, a, 1);
  expectEcho(a, b, 3 * 1024 * 1024 + 5);
  auto rtt = run(a->ping(b->id()));
  ASSERT_TRUE(rtt.has_value()) << rtt.error().text();
}

TEST_F(HostTest, QuicDialRefusesAPeerWithAnotherId) {
  auto a = makeHost(KeyType::kEd25519, quicOnly);
  auto b = makeHost(KeyType::kEd25519, quicOnly);
  auto impostor = makeHost(KeyType::kEd25519, quicOnly);
  auto r = run(b->connect(withPeerId(a->listenAddrs().at(0), impostor->id())));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("peer id mismatch"), std::string::npos) << r.error().text();
  EXPECT_EQ(b->connectedness(impostor->id()), Connectedness::kNotConnected);
  // The host that did answer must not be left connected under its real id either.
  EXPECT_EQ(b->connectedness(a->id()), Connectedness::kNotConnected);
}

TEST_F(HostTest, QuicInboundConnectionCapRefusesTheExcess) {
  auto a = makeHost(KeyType::kEd25519, [](HostConfig& cfg) {
    quicOnly(cfg);
    cfg.maxInboundConnections = 1;
  });
  auto b = makeHost(KeyType::kEd25519, quicOnly);
  auto c = makeHost(KeyType::kEd25519, quicOnly);
  ASSERT_TRUE(run(b->connect(p2pAddr(a))).has_value());
  // a must have counted b's connection before c dials, or c could take the only place.
  ASSERT_TRUE(eventually([&] { return a->connectedness(b->id()) == Connectedness::kConnected; }));
  auto r = run(c->connect(p2pAddr(a), Clock::now() + 1s));
  ASSERT_FALSE(r.has_value());
  // The refused dialler is expected to see its own 1 s deadline run out, and not a distinct
  // refusal error.
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kTimedOut)) << r.error().text();
}

TEST_F(HostTest, QuicCloseEndsConnectionsAndListening) {
  auto a = makeHost(KeyType::kEd25519, quicOnly);
  auto b = makeHost(KeyType::kEd25519, quicOnly);
  ASSERT_TRUE(run(b->connect(p2pAddr(a))).has_value());
  std::vector<std::string> protos = {std::string(kSilent)};
  auto st = run(b->newStream(a->id(), protos));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto addr = p2pAddr(a);
  run(a->close());
  std::array<uint8_t, 8> buf{};
  auto r = run((*st)->readSome(buf));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(
      eventually([&] { return b->connectedness(a->id()) == Connectedness::kNotConnected; }));
  EXPECT_FALSE(run(b->connect(addr, Clock::now() + 1s)).has_value());
}

TEST(InterfaceAddrsTest, UnspecifiedExpandsPerFamilyInOrder) {
  std::vector<asio::ip::address> ifaces = {asio::ip::make_address("127.0.0.1"),
                                           asio::ip::make_address("::1"),
                                           asio::ip::make_address("192.168.7.9")};
  std::vector<Multiaddr> listen = {
      *Multiaddr::parse("/ip4/0.0.0.0/tcp/4001"), *Multiaddr::parse("/ip6/::/tcp/4002"),
      *Multiaddr::parse("/ip4/10.1.2.3/tcp/4003"), *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")};
  std::vector<std::string> got;
  for (const auto& m : expandUnspecified(listen, ifaces)) got.push_back(m.toString());
  EXPECT_EQ(got, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.7.9/tcp/4001",
                                           "/ip6/::1/tcp/4002", "/ip4/10.1.2.3/tcp/4003"}));
}

TEST(HostConfigTest, RefusesNonTcpListenAddresses) {
  IoThreads io(1);
  auto key = PrivateKey::generateEd25519();
  HostConfig cfg(*key);
  // QUIC is not enabled in this config, unlike in quicOnly, so create() itself must refuse the
  // address and name it in the error.
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1")};
  auto h = Host::create(io.executor(), cfg);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().text(), "listen address /ip4/127.0.0.1/udp/4001/quic-v1 is not TCP");
}

}  // namespace
}  // namespace korvel::libp2p
