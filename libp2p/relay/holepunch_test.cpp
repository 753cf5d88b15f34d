/*
 * Tests the hole punch codec and address filter on fixed inputs, then the whole upgrade between
 * live hosts on 127.0.0.1. The live part runs a relay and two peers in one process: B reserves a
 * slot, A connects through the circuit, and B's puncher starts the exchange on its own. The test
 * only polls the hosts' connection lists from outside, so its waits are bounded by deadlines.
 */
#include "libp2p/relay/holepunch.h"

#include <thread>

#include <gtest/gtest.h>

#include "libp2p/host/echo_test_peer.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/test_relay.h"

namespace korvel::libp2p::relay {
namespace {

using namespace std::chrono_literals;

TEST(HolePunchMessageTest, WireBytesAndRefusals) {
  HolePunchMessage sync{HolePunchMessage::Type::kSync, {}};
  // 0x08 is field 1 as a varint. 300 does not fit in seven bits: the low seven, 0x2c, go first
  // with the continuation bit as 0xac, then 300 >> 7 = 2.
  EXPECT_EQ(encode(sync), (Bytes{0x08, 0xac, 0x02}));
  const Multiaddr a = *Multiaddr::parse("/ip4/192.0.2.42/tcp/443");
  HolePunchMessage connect{HolePunchMessage::Type::kConnect, {a}};
  // 0x64 is type 100; 0x12 0x08 opens field 2 with eight bytes: 0x04 (ip4) and four address bytes,
  // then 0x06 (tcp) and port 443 as 0x01bb, high byte first.
  Bytes want = {0x08, 0x64, 0x12, 0x08, 0x04, 0xc0, 0x00, 0x02, 0x2a, 0x06, 0x01, 0xbb};
  EXPECT_EQ(encode(connect), want);
  auto back = decodeHolePunch(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->type, HolePunchMessage::Type::kConnect);
  EXPECT_EQ(back->addrs, std::vector<Multiaddr>{a});
  EXPECT_FALSE(decodeHolePunch(Bytes{0x08, 0x65}).has_value());  // no such type
  EXPECT_FALSE(decodeHolePunch(Bytes{}).has_value());
  // An address that does not decode is dropped, the message kept.
  auto odd = decodeHolePunch(Bytes{0x08, 0x64, 0x12, 0x02, 0xff, 0xff});
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->addrs.empty());
}

TEST(HolePunchMessageTest, PublicAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/ip4/203.0.113.5/tcp/4001", true},
      {"/ip4/8.8.8.8/tcp/1", true},
      {"/ip6/2001:db8::1/tcp/4001", true},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/10.1.2.3/tcp/4001", false},
      {"/ip4/172.16.0.1/tcp/4001", false},
      {"/ip4/172.32.0.1/tcp/4001", true},
      {"/ip4/192.168.1.1/tcp/4001", false},
      {"/ip4/169.254.1.1/tcp/4001", false},
      {"/ip4/100.64.0.1/tcp/4001", false},
      {"/ip4/0.0.0.0/tcp/4001", false},
      {"/ip6/::1/tcp/4001", false},
      {"/ip6/fe80::1/tcp/4001", false},
      {"/ip6/fd00::1/tcp/4001", false},
      {"/ip4/203.0.113.5/udp/4001/quic-v1", true},
      {"/ip4/10.0.0.5/udp/4001/quic-v1", false},
      {"/ip4/203.0.113.5/udp/4001", false},
      {"/ip4/203.0.113.5/tcp/4001/p2p/12D3KooWSdLibYZoFgFaNirMC7gZtRiCiznC6VdgZx5aQKmfLYih/"
       "p2p-circuit",
       false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(isPublicAddr(*Multiaddr::parse(text)), want) << text;
  }
}

// Stands in for isPublicAddr, which refuses 127.0.0.1. A circuit address through the local relay
// has the same prefix, so it must be excluded or a relayed path would count as a direct one.
bool loopbackTcp(const Multiaddr& a) {
  return a.toString().starts_with("/ip4/127.0.0.1/tcp/") && !a.hasProtocol(protocol::kP2pCircuit);
}

bool loopbackQuic(const Multiaddr& a) {
  return a.toString().starts_with("/ip4/127.0.0.1/udp/") && !a.hasProtocol(protocol::kP2pCircuit);
}

// Two hosts reach each other through a relay and upgrade to a direct connection; on loopback
// nothing stands between them, so this shows the exchange and the roles, not a NAT. With QUIC
// every host speaks QUIC only, so the relay's circuits and the upgrade both run over it.
void upgradeOverLoopback(bool quic) {
  // Declared before the hosts so that it is destroyed after them; their work runs on its executor
  // while run blocks the test thread.
  IoThreads io(2);
  auto run = [&io](auto task) { return runSync(io.executor(), std::move(task)); };
  std::vector<std::shared_ptr<Host>> hosts;
  auto makeHost = [&] {
    HostConfig cfg(*PrivateKey::generateEd25519());
    cfg.listenAddrs = {
        *Multiaddr::parse(quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0")};
    cfg.enableQuic = quic;
    // Two TCP dials can merge into one connection only if each leaves from the port the other is
    // dialing.
    cfg.reusePort = true;
    auto h = *Host::create(io.executor(), cfg);
    EXPECT_TRUE(run(h->listen()).has_value());
    h->setStreamHandler("/korvel/echo/1.0.0", testpeer::echoHandler);
    hosts.push_back(h);
    return h;
  };
  HolePunchOptions opts;
  opts.usable = quic ? loopbackQuic : loopbackTcp;
  // Three attempts of 3 s make 9 s, inside the 20 s wait below. The grace is cut from 30 s because
  // the test waits only 10 s for the relayed connection to go.
  opts.attemptTimeout = 3s;
  opts.relayedGrace = 100ms;

  auto relayHost = makeHost();
  auto relay = testing::TestRelay::attach(relayHost);
  auto b = makeHost();
  auto bClient = Client::attach(b);
  auto bPunch = HolePuncher::attach(b, opts);
  auto a = makeHost();
  Client::attach(a);
  auto aPunch = HolePuncher::attach(a, opts);

  // Must come before A connects: the relay answers NO_RESERVATION for a peer missing from its
  // table.
  ASSERT_TRUE(
      run(bClient->reserve(PeerInfo{relayHost->id(), relayHost->listenAddrs()}, Clock::now() + 10s))
          .has_value());
  // B's observed address comes from the relay's identify.
  const auto until = Clock::now() + 5s;
  while (b->observedAddrs().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(b->observedAddrs().empty());

  const Multiaddr circuit = *Multiaddr::parse(
      withPeerId(relayHost->listenAddrs().at(0), relayHost->id()).toString() + "/p2p-circuit");
  ASSERT_TRUE(run(a->connect(PeerInfo{b->id(), {circuit}}, Clock::now() + 10s)).has_value());

  auto direct = [](const std::shared_ptr<Host>& h, const PeerId& p) {
    for (const auto& c : h->connections(p)) {
      if (!c->isClosed() && !c->relayed()) return c;
    }
    return std::shared_ptr<Connection>();
  };
  const auto punchUntil = Clock::now() + 20s;
  // Both sides are polled, as each host lists the connection in its own time.
  while ((!direct(a, b->id()) || !direct(b, a->id())) && Clock::now() < punchUntil) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(direct(a, b->id())) << "no direct connection from A";
  ASSERT_TRUE(direct(b, a->id())) << "no direct connection at B";
  // A leads: it is the multiplexer's client on the connection both sides use.
  std::shared_ptr<Connection> used;
  // Without a NAT, the dials may leave more than one direct connection. The one in use at both
  // ends is found by mirrored addresses: A's local is B's remote and the reverse.
  for (const auto& c : a->connections(b->id())) {
    if (c->isClosed() || c->relayed()) continue;
    bool shared = false;
    for (const auto& d : b->connections(a->id())) {
      shared = shared ||
               (!d->relayed() && d->localAddr == c->remoteAddr && d->remoteAddr == c->localAddr);
    }
    if (shared) used = c;
  }
  ASSERT_TRUE(used);
  EXPECT_TRUE(used->session->isClient());
  EXPECT_EQ(used->remoteAddr.hasProtocol(protocol::kQuicV1), quic);

  // New streams take the direct connection.
  std::vector<std::string> protos = {"/korvel/echo/1.0.0"};
  auto st = run(a->newStream(b->id(), protos));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_FALSE((*st)->connection()->relayed());
  // The relayed connection goes once it is idle.
  auto relayedLeft = [](const std::shared_ptr<Host>& h, const PeerId& p) {
    for (const auto& c : h->connections(p)) {
      if (!c->isClosed() && c->relayed()) return true;
    }
    return false;
  };
  const auto closeUntil = Clock::now() + 10s;
  while ((relayedLeft(a, b->id()) || relayedLeft(b, a->id())) && Clock::now() < closeUntil) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(relayedLeft(a, b->id()));
  EXPECT_FALSE(relayedLeft(b, a->id()));
  // Closed while the io threads still run, since run waits for work done on them.
  for (auto& h : hosts) run(h->close());
}

TEST(HolePunchTest, UpgradesARelayedConnectionOverLoopback) { upgradeOverLoopback(false); }

TEST(HolePunchTest, UpgradesARelayedConnectionOverLoopbackQuic) { upgradeOverLoopback(true); }

}  // namespace
}  // namespace korvel::libp2p::relay
