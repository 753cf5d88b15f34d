/*
 * Checks the miner key against a fixed value, then runs discovery between real hosts on loopback.
 * The fixture owns the I/O threads and remembers the hosts and discoveries it made, so that
 * TearDown() can close them in order. The failure cases compare error texts, because those show
 * which step refused. The last test follows one announcement from A's peer store to B's provider
 * store.
 */
#include "p2pnet/discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"

namespace korvel::p2pnet {
namespace {

using namespace std::chrono_literals;
using libp2p::Host;
using libp2p::HostConfig;
using libp2p::Multiaddr;
using libp2p::PeerId;
using libp2p::PeerInfo;
using libp2p::PrivateKey;

TEST(MinerKey, TrimmedLowerCaseAddress) {
  // CIDv1 raw over sha2-256("korvel/miner/kvl1qy35…"), computed apart from this code.
  const std::string want = "bafkreidrwsljrevomrtqs2pkoorljoele67fs74d7hnebq7pplalm44rzq";
  // The same address plain, in upper case with blanks on both sides, and in mixed case with one
  // trailing space: all three must give one key.
  for (std::string_view addr : {"kvl1qy352euf40x77qfrg4ncn27dauqjx3t83x4ummcpydzk0",
                                "  KVL1QY352EUF40X77QFRG4NCN27DAUQJX3T83X4UMMCPYDZK0\t\n",
                                "kvl1qy352euf40x77QFRG4ncn27dauqjx3t83x4ummcpydzk0 "}) {
    EXPECT_EQ(MinerKey(addr).toString(), want) << addr;
  }
  EXPECT_NE(MinerKey("kvl1other").toString(), want);
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The DHTs go first, because Close() still runs its task on the host's executor.
    for (auto& d : discoveries_) d->Close();
    for (auto& h : hosts_) libp2p::runSync(io_.executor(), h->close());
  }

  std::shared_ptr<Host> newHost() {
    HostConfig cfg(PrivateKey::generateEd25519().value());
    cfg.listenAddrs = {Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    auto h = Host::create(io_.executor(), cfg).value();
    EXPECT_TRUE(libp2p::runSync(io_.executor(), h->listen()).has_value());
    hosts_.push_back(h);
    return h;
  }

  std::shared_ptr<Discovery> discover(const std::shared_ptr<Host>& h, std::vector<PeerInfo> peers) {
    auto d = NewDiscovery(Context().withTimeout(10s), h, peers, true);
    // The message is evaluated only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(d.has_value()) << d.error().text();
    if (!d) return nullptr;
    discoveries_.push_back(*d);
    return *d;
  }

  // Declared first and so destroyed last: the threads outlive the hosts and discoveries that use
  // them.
  libp2p::IoThreads io_{2};
  std::vector<std::shared_ptr<Host>> hosts_;
  std::vector<std::shared_ptr<Discovery>> discoveries_;
};

TEST_F(DiscoveryTest, RefusalsAndBootstrapFailures) {
  std::vector<PeerInfo> none;
  auto noHost = NewDiscovery(Context(), nullptr, none, true);
  ASSERT_FALSE(noHost.has_value());
  EXPECT_EQ(noHost.error().text(), "p2pnet: host is required");

  auto host = newHost();
  // Nothing listens on the peer's address.
  const PeerId absent = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  std::vector<PeerInfo> unreachable = {
      {PeerId(), {Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()}},  // skipped
      {absent, {Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()}},
  };
  // Both entries share one address, so the peer id in the error is what proves that the entry with
  // the empty id was passed over.
  auto down = NewDiscovery(Context().withTimeout(5s), host, unreachable, true);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().text().starts_with("bootstrap " + absent.toString() + ": "))
      << down.error().text();
  // The failed attempt's DHT is closed: it serves nothing.
  for (const auto& p : host->protocols()) EXPECT_NE(p, libp2p::kad::kProtocolId);

  std::stop_source stop;
  stop.request_stop();
  std::vector<PeerInfo> someone = {{absent, {Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()}}};
  // The stop was requested beforehand, so the context check ahead of connect() fails and the text
  // is exact, with no dial error in it.
  auto canceled = NewDiscovery(Context(stop.get_token()), host, someone, true);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().text(), "bootstrap " + absent.toString() + ": context canceled");
}

TEST_F(DiscoveryTest, WaitsForRoutingPeersThenAnnounces) {
  auto lone = discover(newHost(), {});
  ASSERT_NE(lone, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // The table is looked at after about 0, 500 and 1000 ms; the third sleep would last until 1500
  // ms and is cut short by the 1200 ms deadline. The lower bound of 1100 ms below leaves some
  // slack.
  auto empty = lone->WaitForRoutingPeers(Context().withTimeout(1200ms));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "dht routing table still empty: context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1100ms);
  std::stop_source stop;
  stop.request_stop();
  auto canceled = lone->WaitForRoutingPeers(Context(stop.get_token()));
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().text(), "dht routing table still empty: context canceled");
  const std::vector<Multiaddr> nothing;
  // The context is still good here, so the error comes from the DHT itself, which has no peer to
  // send the record to.
  auto alone = lone->Announce(Context().withTimeout(5s), "kvl1abc", nothing);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().text(), "announce kvl1abc: kad: failed to find any peer in table");

  // A bootstraps from B; A announces with its own address list.
  auto hostB = newHost();
  // B has to be up before A, since A dials it inside NewDiscovery().
  auto b = discover(hostB, {});
  auto hostA = newHost();
  auto a = discover(hostA, {{hostB->id(), hostB->listenAddrs()}});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(a->WaitForRoutingPeers(Context().withTimeout(10s)).has_value());
  // Once a peer is in, it returns at once.
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->WaitForRoutingPeers(Context().withTimeout(10s)).has_value());
  // 400 ms is less than one poll interval of 500 ms, so a call that slept even once would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 400ms);

  const std::vector<Multiaddr> own = {
      hostA->listenAddrs().at(0),
      Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/p2p/" + hostB->id().toString() + "/p2p-circuit")
          .value()};
  const std::string addr = " KVL1Miner ";
  auto announced = a->Announce(Context().withTimeout(10s), addr, own);
  ASSERT_TRUE(announced.has_value()) << announced.error().text();
  EXPECT_EQ(hostA->peerStore().addrs(hostA->id()), own);

  // The record reached B, with the announced addresses.
  const Bytes key = MinerKey(addr).hash().bytes();
  std::vector<PeerInfo> atB;
  // Does not assume that B has stored the record when Announce() returns: it looks up to 200
  // times, 20 ms apart, so for about 4 s.
  for (int i = 0; i < 200 && atB.empty(); ++i) {
    atB = b->dht->providerStore().get(key, libp2p::Clock::now());
    if (atB.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].id, hostA->id());
  EXPECT_EQ(atB[0].addrs, own);

  // A timeout of zero has run out by the time of the context check, so nothing is provided. The
  // address appears in the error as it was given, blanks included; only the key uses the trimmed
  // form.
  auto late = a->Announce(Context().withTimeout(0s), addr, own);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "announce  KVL1Miner : context deadline exceeded");
}

}  // namespace
}  // namespace korvel::p2pnet
