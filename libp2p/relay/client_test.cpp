/*
 * Runs relays, targets and diallers as real hosts on loopback TCP and checks reservations,
 * circuits, refusals and the caps on relayed inbound connections. The usual course is to attach a
 * TestRelay to one host, reserve on it from the target, then connect to the target from a third
 * host by its circuit address. The test thread blocks in run() while the hosts work on the threads
 * of io_. What the far side does on its own time, such as adopting a connection, is awaited with
 * eventually().
 */
#include "libp2p/relay/client.h"

#include <thread>

#include <gtest/gtest.h>

#include "libp2p/host/echo_test_peer.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/relay/test_relay.h"
#include "util/log.h"

namespace korvel::libp2p::relay {
namespace {

using namespace std::chrono_literals;
using testing::TestRelay;
using testing::TestRelayOptions;

// The tests open streams under this protocol id, and makeHost registers the echo handler for it on
// the hosts it creates.
constexpr std::string_view kEcho = "/korvel/echo/1.0.0";

// Takes its arguments by value because it runs detached and can outlive the caller's locals. The
// write side is closed only after a full write; on failure the reader sees the error.
Task<void> writeAndClose(std::shared_ptr<Stream> s, Bytes data) {
  if (auto w = co_await s->write(data); w) co_await s->closeWrite();
}

// Writes while it reads: the echo fills the windows both ways.
Task<Result<Bytes>> echoRoundTrip(std::shared_ptr<Stream> s, Bytes data) {
  // Sized before data is moved away on the next line.
  Bytes out(data.size());
  // Writing everything before reading could stall for good: with the windows full both ways, the
  // echo cannot send and so stops reading.
  asio::co_spawn(s->executor(), writeAndClose(s, std::move(data)), asio::detached);
  if (auto r = co_await readExact(*s, out); !r) co_return fail(r.error());
  co_return out;
}

class RelayClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Hosts are closed while the io threads still run, since run() needs them to complete the
    // close.
    for (auto& h : hosts_) run(h->close());
  }

  std::shared_ptr<Host> makeHost(std::function<void(HostConfig&)> tweak = nullptr) {
    HostConfig cfg(*PrivateKey::generateEd25519());
    // Port 0 lets the system choose a free port, so several hosts can listen at once; the real
    // port is read from listenAddrs after listen().
    cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    // Applied after the defaults, so a test can override them, and before the host is created from
    // the config.
    if (tweak) tweak(cfg);
    auto host = *Host::create(io_.executor(), cfg);
    EXPECT_TRUE(run(host->listen()).has_value());
    host->setStreamHandler(std::string(kEcho), testpeer::echoHandler);
    hosts_.push_back(host);
    return host;
  }

  // Valid once listen() has bound the port, which makeHost sees to.
  PeerInfo infoOf(const std::shared_ptr<Host>& h) { return {h->id(), h->listenAddrs()}; }

  // "<relay>/p2p/R/p2p-circuit/p2p/X"
  Multiaddr circuitTo(const std::shared_ptr<Host>& relay, const std::shared_ptr<Host>& target) {
    return *Multiaddr::parse(withPeerId(relay->listenAddrs().at(0), relay->id()).toString() +
                             "/p2p-circuit/p2p/" + target->id().toString());
  }

  template <class T>
  T run(Task<T> t) {
    // Blocks the calling thread until the task ends, so it belongs on the test thread and not in a
    // coroutine on io_.
    return runSync(io_.executor(), std::move(t));
  }

  template <class F>
  static bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    // The condition is tried before the clock is looked at, so one that already holds succeeds
    // without sleeping.
    while (!cond()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Declared before hosts_ and therefore destroyed after it: the hosts go while their executor
  // still exists.
  IoThreads io_{2};
  std::vector<std::shared_ptr<Host>> hosts_;
};

TEST_F(RelayClientTest, ReservesAndCarriesAConnectionThroughTheRelay) {
  auto relayHost = makeHost();
  auto relay = TestRelay::attach(relayHost);
  auto target = makeHost();
  auto targetClient = Client::attach(target);
  auto dialer = makeHost();
  // The returned pointer can be dropped, as the client stays attached as the host's circuit
  // transport and Client::of finds it.
  Client::attach(dialer);

  auto reserved = run(targetClient->reserve(infoOf(relayHost), Clock::now() + 10s));
  ASSERT_TRUE(reserved.has_value()) << reserved.error().text();
  ASSERT_TRUE(reserved->voucher.has_value());
  // The voucher names the peer that reserved, not the relay that issued it.
  EXPECT_EQ(reserved->voucher->peer, target->id());
  const Multiaddr circuit = *Multiaddr::parse(
      withPeerId(relayHost->listenAddrs().at(0), relayHost->id()).toString() + "/p2p-circuit");
  // One entry, because the relay listens on a single address and circuitAddrsOf makes one circuit
  // per distinct relay address.
  EXPECT_EQ(reserved->circuitAddrs, std::vector<Multiaddr>{circuit});
  auto advertised = target->advertisedAddrs();
  EXPECT_NE(std::find(advertised.begin(), advertised.end(), circuit), advertised.end());
  // The relay hears of the new address by identify push.
  EXPECT_TRUE(eventually([&] {
    auto known = relayHost->peerStore().addrs(target->id());
    return std::find(known.begin(), known.end(), circuit) != known.end();
  }));

  // The dialler knows only the relayed address.
  auto to = circuitTo(relayHost, target);
  auto connected = run(dialer->connect(PeerInfo{target->id(), {to}}, Clock::now() + 10s));
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  // Fully connected although relayed: this relay sets no limit, and only a limit makes a
  // connection count as limited.
  EXPECT_EQ(dialer->connectedness(target->id()), Connectedness::kConnected);
  std::vector<std::string> protos = {std::string(kEcho)};
  auto st = run(dialer->newStream(target->id(), protos));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_FALSE((*st)->limited());
  // The remote address ends at /p2p-circuit, without the target's id.
  EXPECT_EQ((*st)->remoteAddr(), circuit);
  // 3145735 bytes: large enough to need window updates in both directions, with 7 odd bytes so
  // that the last chunk is a partial one.
  const Bytes data = testpeer::pattern(3 * 1024 * 1024 + 7);
  auto echoed = run(echoRoundTrip(*st, data));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
  EXPECT_EQ(*echoed, data);

  // The target took the connection in as a relayed one from the dialler.
  ASSERT_TRUE(eventually([&] { return !target->connections(dialer->id()).empty(); }));
  // Connections to the dialler's id, so the target's own connection to the relay is not among
  // them.
  auto in = target->connections(dialer->id()).front();
  EXPECT_TRUE(in->relayed());
  EXPECT_FALSE(in->outbound);
  EXPECT_EQ(relay->reservations(), 1u);
}

TEST_F(RelayClientTest, ALimitedCircuitIsALimitedConnection) {
  auto relayHost = makeHost();
  TestRelayOptions opts;
  // The limit is what sets this relay apart from the one in the previous test; 1 << 17 is 131072.
  // The dialler learns of it from the hop answer and the target from the stop request, so both
  // ends are checked below.
  opts.limit = Limit{120, 1 << 17};
  auto relay = TestRelay::attach(relayHost, opts);
  auto target = makeHost();
  auto targetClient = Client::attach(target);
  auto dialer = makeHost();
  Client::attach(dialer);
  ASSERT_TRUE(run(targetClient->reserve(infoOf(relayHost), Clock::now() + 10s)).has_value());

  auto to = circuitTo(relayHost, target);
  ASSERT_TRUE(run(dialer->connect(PeerInfo{target->id(), {to}}, Clock::now() + 10s)).has_value());
  EXPECT_EQ(dialer->connectedness(target->id()), Connectedness::kLimited);
  std::vector<std::string> protos = {std::string(kEcho)};
  auto st = run(dialer->newStream(target->id(), protos));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE((*st)->limited());
  ASSERT_TRUE(eventually([&] { return !target->connections(dialer->id()).empty(); }));
  EXPECT_TRUE(target->connections(dialer->id()).front()->limited);
  EXPECT_EQ(target->connectedness(dialer->id()), Connectedness::kLimited);

  // With a direct address known, a connect does not settle for the limited connection.
  ASSERT_TRUE(run(dialer->connect(infoOf(target), Clock::now() + 10s)).has_value());
  // The direct connection now outranks the limited one in connectedness, and the next stream is
  // opened on it.
  EXPECT_EQ(dialer->connectedness(target->id()), Connectedness::kConnected);
  auto direct = run(dialer->newStream(target->id(), protos));
  ASSERT_TRUE(direct.has_value());
  EXPECT_FALSE((*direct)->limited());
  EXPECT_FALSE((*direct)->connection()->relayed());
}

TEST_F(RelayClientTest, AForgedVoucherIsRefusedAndItsAddressNeverAdvertised) {
  auto relayHost = makeHost();
  TestRelayOptions opts;
  // A fresh key that does not belong to the relay's id, so the signature cannot match the relay we
  // reserved on.
  opts.voucherKey = *PrivateKey::generateEd25519();
  auto relay = TestRelay::attach(relayHost, opts);
  auto target = makeHost();
  auto client = Client::attach(target);
  auto reserved = run(client->reserve(infoOf(relayHost), Clock::now() + 10s));
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().text(), "reservation voucher: not signed by the relay");
  // reserve fails before it records anything in held_, so publishAddrs does not run and no circuit
  // address reaches the host.
  for (const auto& a : target->advertisedAddrs()) {
    EXPECT_FALSE(a.hasProtocol(protocol::kP2pCircuit)) << a.toString();
  }
}

TEST_F(RelayClientTest, RefusedCircuits) {
  auto relayHost = makeHost();
  auto relay = TestRelay::attach(relayHost);
  auto target = makeHost();  // holds no reservation
  auto dialer = makeHost();
  auto client = Client::attach(dialer);

  auto none = run(
      dialer->connect(PeerInfo{target->id(), {circuitTo(relayHost, target)}}, Clock::now() + 10s));
  ASSERT_FALSE(none.has_value());
  // Searched for rather than compared whole, since dialCircuit puts the relay's id in front of the
  // refusal.
  EXPECT_NE(none.error().text().find("connect refused: NO_RESERVATION"), std::string::npos)
      << none.error().text();

  // The circuit names the dialler itself as the relay; this is turned down before any connection
  // is tried.
  auto self = run(client->dialCircuit(target->id(), circuitTo(dialer, target), Clock::now() + 5s));
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().text(), "refusing to relay through this host");

  // The address ends in the target's id while the peer asked for is the dialler, so the
  // destination check fails.
  auto elsewhere =
      run(client->dialCircuit(dialer->id(), circuitTo(relayHost, target), Clock::now() + 5s));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_NE(elsewhere.error().text().find("is not one of"), std::string::npos);

  // Refused on the id alone, before the host would try to connect to itself.
  auto onSelf = run(client->reserve(infoOf(dialer), Clock::now() + 5s));
  ASSERT_FALSE(onSelf.has_value());
  EXPECT_EQ(onSelf.error().text(), "a host cannot reserve on itself");
}

TEST_F(RelayClientTest, AReservationEndsWithTheRelayConnection) {
  auto relayHost = makeHost();
  auto relay = TestRelay::attach(relayHost);
  auto target = makeHost();
  auto client = Client::attach(target);
  ASSERT_TRUE(run(client->reserve(infoOf(relayHost), Clock::now() + 10s)).has_value());
  // Closes the connection that the first reservation hangs on; its entry in held_ is dropped by
  // the next publishAddrs.
  run(target->disconnect(relayHost->id()));
  // A later reservation elsewhere republishes the addresses without the dead one.
  auto other = makeHost();
  auto otherRelay = TestRelay::attach(other);
  ASSERT_TRUE(run(client->reserve(infoOf(other), Clock::now() + 10s)).has_value());
  for (const auto& a : target->advertisedAddrs()) {
    // Direct addresses are of no concern here; any circuit address left must go through the second
    // relay.
    if (!a.hasProtocol(protocol::kP2pCircuit)) continue;
    EXPECT_NE(a.toString().find(other->id().toString()), std::string::npos) << a.toString();
  }
}

// Relayed peers have no address of their own: identities through one relay stop at the
// relay's cap, one identity at its own, and a direct peer still gets in.
TEST_F(RelayClientTest, RelayedInboundConnectionsAreCountedPerRelayAndPerPeer) {
  // Created before the hosts so that their refusals are captured.
  LogCapture log;
  auto relayHost = makeHost();
  auto relay = TestRelay::attach(relayHost);
  auto target = makeHost([](HostConfig& c) {
    // Two circuits through the relay and one per identity: a second from the first identity breaks
    // the peer cap, and a third identity breaks the relay cap.
    c.maxRelayedPerRelay = 2;
    c.maxRelayedPerPeer = 1;
    // With an hour to go before a circuit counts as idle, none is closed to make room, so the caps
    // show as refusals.
    c.idleAfter = std::chrono::hours(1);
  });
  auto targetClient = Client::attach(target);
  ASSERT_TRUE(run(targetClient->reserve(infoOf(relayHost), Clock::now() + 10s)).has_value());
  auto to = circuitTo(relayHost, target);

  std::vector<std::shared_ptr<Host>> hostile;
  for (int i = 0; i < 3; ++i) {
    hostile.push_back(makeHost());
    Client::attach(hostile.back());
  }
  for (int i = 0; i < 2; ++i) {
    auto r = run(hostile[i]->connect(PeerInfo{target->id(), {to}}, Clock::now() + 10s));
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // A dialler can be done before the target has adopted the connection. The target dialled the
  // relay itself, so that connection is not inbound and the count is exactly 2.
  ASSERT_TRUE(eventually([&] { return target->inboundConnections() == 2; }));

  // A second circuit of one identity, and a third identity through the same relay.
  auto again = run(Client::of(*hostile[0])->dialCircuit(target->id(), to, Clock::now() + 10s));
  // Dialled through the client directly, to force a second circuit where a connection is already
  // open.
  EXPECT_FALSE(again.has_value());
  auto third = run(hostile[2]->connect(PeerInfo{target->id(), {to}}, Clock::now() + 10s));
  EXPECT_FALSE(third.has_value());
  // Neither refused attempt left a connection behind or pushed out an earlier one.
  EXPECT_EQ(target->inboundConnections(), 2u);
  EXPECT_TRUE(target->connections(hostile[2]->id()).empty());
  EXPECT_EQ(target->connections(hostile[0]->id()).size(), 1u);
  EXPECT_TRUE(
      log.contains(fmt::format("libp2p: limit of 1 relayed connections per peer reached by {}",
                               hostile[0]->id().toString())));
  EXPECT_TRUE(log.contains(fmt::format(
      "libp2p: limit of 2 relayed connections per relay reached by relay {}; refused {}",
      relayHost->id().toString(), hostile[2]->id().toString())));

  // Reaches the target without the relay, so the relayed caps, both used up by now, must not hold
  // it back.
  auto direct = makeHost();
  ASSERT_TRUE(run(direct->connect(infoOf(target), Clock::now() + 10s)).has_value());
  std::vector<std::string> protos = {std::string(kEcho)};
  auto st = run(direct->newStream(target->id(), protos));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto echoed = run(echoRoundTrip(*st, testpeer::pattern(100)));
  EXPECT_TRUE(echoed.has_value());
}

// At the relay's cap, the circuit through it that carries nothing makes room for a newcomer;
// one with a stream open stays.
TEST_F(RelayClientTest, AnIdleCircuitMakesRoomThroughItsRelay) {
  auto relayHost = makeHost();
  auto relay = TestRelay::attach(relayHost);
  auto target = makeHost([](HostConfig& c) {
    c.maxRelayedPerRelay = 2;
    // Zero makes a circuit idle as soon as it has no stream, so the test need not wait.
    c.idleAfter = 0ms;
  });
  auto targetClient = Client::attach(target);
  ASSERT_TRUE(run(targetClient->reserve(infoOf(relayHost), Clock::now() + 10s)).has_value());
  auto to = circuitTo(relayHost, target);
  auto busy = makeHost();
  auto idle = makeHost();
  auto newcomer = makeHost();
  for (const auto& h : {busy, idle, newcomer}) Client::attach(h);

  ASSERT_TRUE(run(busy->connect(PeerInfo{target->id(), {to}}, Clock::now() + 10s)).has_value());
  std::vector<std::string> protos = {std::string(kEcho)};
  auto held = run(busy->newStream(target->id(), protos));
  ASSERT_TRUE(held.has_value()) << held.error().text();
  // Sending a byte makes sure the stream exists at the target too. It is not closed, so it keeps
  // this circuit busy.
  ASSERT_TRUE(run((*held)->write(asBytes("x"))).has_value());
  ASSERT_TRUE(run(idle->connect(PeerInfo{target->id(), {to}}, Clock::now() + 10s)).has_value());
  auto streamsAt = [&](const std::shared_ptr<Host>& peer) {
    auto conns = target->connections(peer->id());
    // 99 stands for no connection yet, so a circuit not adopted so far is not mistaken for one
    // with 0 streams.
    return conns.empty() ? size_t{99} : conns.front()->session->streamCount();
  };
  // Also waits for short-lived setup streams to end: a newcomer arriving earlier might find no
  // idle circuit to replace.
  ASSERT_TRUE(eventually([&] { return streamsAt(busy) == 1 && streamsAt(idle) == 0; }));

  auto r = run(newcomer->connect(PeerInfo{target->id(), {to}}, Clock::now() + 10s));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(eventually([&] { return target->connections(idle->id()).empty(); }));
  // The busy circuit survived, so the choice fell on the one without streams and not simply on the
  // oldest.
  EXPECT_EQ(target->connections(busy->id()).size(), 1u);
  EXPECT_EQ(target->connections(newcomer->id()).size(), 1u);
}

}  // namespace
}  // namespace korvel::libp2p::relay
