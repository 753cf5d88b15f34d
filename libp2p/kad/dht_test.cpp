/*
 * Runs the DHT end to end over loopback TCP, with several hosts in one process sharing a small
 * pool of io threads. The fixture owns the nodes; tests add and connect them, wait for identify to
 * fill the routing tables, then call the Dht or write protocol messages by hand from a host that
 * has no Dht. Coroutines are run to completion from the test thread, so steps follow one another,
 * while work the nodes do in the background is polled for until it shows.
 */
#include "libp2p/kad/dht.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p::kad {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Writes one framed message and reads one framed reply. A failed write, a reset while reading and
// a reply that does not decode all come back as a failed result, so tests of a refusal need only
// has_value(). It sets no deadline of its own. The stream and message are taken by value because
// they must live in the coroutine's frame across the awaits.
Task<Result<Message>> roundTrip(std::shared_ptr<Stream> s, Message msg) {
  const Bytes out = encode(msg);
  if (auto w = co_await writeFramed(*s, out); !w) co_return fail(w.error());
  auto in = co_await readFramed(*s, kMaxMessageSize);
  if (!in) co_return fail(in.error());
  co_return decode(*in);
}

// For requests that get no reply, such as kAddProvider: a read after one would take the answer to
// the next request, or wait for nothing.
Task<Result<>> sendOnly(std::shared_ptr<Stream> s, Message msg) {
  const Bytes out = encode(msg);
  co_return co_await writeFramed(*s, out);
}

// Skips the framing, so that a test can send a length prefix with no message behind it.
Task<Result<>> writeRaw(std::shared_ptr<Stream> s, Bytes bytes) {
  co_return co_await s->write(bytes);
}

// Reads and never answers.
Task<void> silentHandler(std::shared_ptr<Stream> s) {
  std::array<uint8_t, 1024> buf{};
  // Going on reading keeps the stream in use without an answer, so the asker meets its own timeout
  // and not a closed stream.
  while (co_await s->readSome(buf)) {
  }
}

class DhtNetwork : public ::testing::Test {
 protected:
  // dht is null on a node made without a config; such a node speaks the protocol only as far as a
  // test does it by hand.
  struct Node {
    std::shared_ptr<Host> host;
    std::shared_ptr<Dht> dht;
    PeerInfo info() const { return {host->id(), host->listenAddrs()}; }
  };

  // Each Dht is closed before the host it was built on. A test may have closed a Dht already, so
  // close() has to bear a second call.
  void TearDown() override {
    for (auto& n : nodes_) {
      if (n.dht) run(n.dht->close());
      run(n.host->close());
    }
  }

  // ip other than 127.0.0.1: the node also dials from it (its listen address).
  Node& addNode(std::optional<DhtConfig> config = DhtConfig{}, std::string ip = "127.0.0.1") {
    HostConfig cfg(PrivateKey::generateEd25519().value());
    // Port 0 lets the system pick a free port, so nodes on one address do not collide; info() then
    // hands out the host's listenAddrs() for dialing.
    cfg.listenAddrs = {Multiaddr::parse("/ip4/" + ip + "/tcp/0").value()};
    cfg.reusePort = ip != "127.0.0.1";
    Node n;
    n.host = Host::create(io_.executor(), cfg).value();
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // returns a reference.
    EXPECT_TRUE(run(n.host->listen()).has_value());
    if (config) n.dht = Dht::create(n.host, *config).value();
    nodes_.push_back(n);
    return nodes_.back();
  }

  // Returns once the connection stands, which may be before identify has run; tests that depend on
  // routing tables must still wait for them. The ASSERT leaves only this helper, not the test that
  // called it.
  void connect(const Node& from, const Node& to) {
    PeerInfo peer = to.info();
    auto r = run(from.host->connect(peer));
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // Tries pred about every 20 ms until the limit, then once more, so that a condition met during
  // the last sleep still counts. pred runs on the calling thread and may block itself, so the real
  // wait can exceed the limit.
  template <class F>
  static bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // Each task gets a strand of its own, so it never runs on two io threads at once. The caller
  // blocks until the task ends: call this from the test thread, not from an io thread that the
  // task may need.
  template <class T>
  T run(Task<T> t) {
    return runSync(asio::make_strand(io_.executor()), std::move(t));
  }

  // The deadline counts from this call, so each query should take fresh options and not reuse
  // those of an earlier one.
  static QueryOptions soon() { return {Clock::now() + 20s, {}}; }

  // Declared before nodes_ and therefore destroyed after it: the hosts run on this executor.
  IoThreads io_{2};
  // A deque, because addNode returns references that tests keep while adding more nodes; push_back
  // on a vector could move the elements and leave those references dangling.
  std::deque<Node> nodes_;
};

// Identify decides who is a routing peer: b lists the protocol and enters a's table, c is
// connected just the same but does not list it. That is why a ends with one entry and not two.
TEST_F(DhtNetwork, ServersEnterRoutingTablesByIdentifyClientsDoNot) {
  Node& a = addNode();
  Node& b = addNode();
  DhtConfig clientMode;
  clientMode.serverMode = false;
  Node& c = addNode(clientMode);
  EXPECT_TRUE(contains(a.host->protocols(), kProtocolId));
  EXPECT_FALSE(contains(c.host->protocols(), kProtocolId));

  connect(b, a);
  connect(c, a);
  ASSERT_TRUE(eventually([&] { return a.dht->routingTable().contains(b.host->id()); }));
  ASSERT_TRUE(eventually([&] { return b.dht->routingTable().contains(a.host->id()); }));
  ASSERT_TRUE(eventually([&] { return c.dht->routingTable().contains(a.host->id()); }));
  // Identify of the client has landed, and it did not make it a routing peer.
  ASSERT_TRUE(eventually([&] { return !a.host->peerStore().protocols(c.host->id()).empty(); }));
  EXPECT_FALSE(a.dht->routingTable().contains(c.host->id()));
  EXPECT_EQ(a.dht->routingTableSize(), 1u);

  // A client still asks: it finds b through a.
  auto found = run(c.dht->findPeer(b.host->id(), soon()));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  // c was never connected to b by the test, so these addresses have to come out of a's answer.
  EXPECT_EQ(found->addrs, b.host->listenAddrs());

  // Closing withdraws the protocol from the host, which itself stays up, and later calls on the
  // Dht return an error.
  run(a.dht->close());
  EXPECT_FALSE(contains(a.host->protocols(), kProtocolId));
  auto closed = run(a.dht->bootstrap());
  EXPECT_FALSE(closed.has_value());
}

// Links six nodes in a line and runs the lookups between its two ends. The test never connects
// first and last directly, so what one learns of the other has to travel through the DHT.
TEST_F(DhtNetwork, LookupsAcrossAChainOfNodes) {
  constexpr size_t kNodes = 6;
  for (size_t i = 0; i < kNodes; ++i) addNode();
  // Each node knows only the one before it, once identify has put it in the routing table.
  for (size_t i = 1; i < kNodes; ++i) connect(nodes_[i], nodes_[i - 1]);
  for (size_t i = 1; i < kNodes; ++i) {
    ASSERT_TRUE(eventually(
        [&] { return nodes_[i].dht->routingTable().contains(nodes_[i - 1].host->id()); }));
  }
  for (auto& n : nodes_) ASSERT_TRUE(run(n.dht->bootstrap()).has_value());
  Node& first = nodes_.front();
  Node& last = nodes_.back();

  // The addresses the last node announces are the ones in its peer store for itself.
  const std::vector<Multiaddr> announced = {
      last.host->listenAddrs().at(0),
      Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/p2p/" + first.host->id().toString() +
                       "/p2p-circuit")
          .value(),
  };
  // Once the peer store holds addresses for the node's own id, selfAddrs() gives exactly those,
  // here a direct and a relayed one. first was given none and reports its host's addrs().
  last.host->peerStore().addAddrs(last.host->id(), announced);
  EXPECT_EQ(last.dht->selfAddrs(), announced);
  EXPECT_EQ(first.dht->selfAddrs(), first.host->addrs());

  const Cid key = Cid::rawSha256(asBytes("content"));
  auto provided = run(last.dht->provide(key, soon()));
  ASSERT_TRUE(provided.has_value()) << provided.error().text();
  // The records went out to the network, not only into our own store.
  ASSERT_TRUE(eventually([&] {
    // i runs from 0 to 4 and leaves out index 5, the provider itself, whose own copy would prove
    // nothing.
    for (size_t i = 0; i + 1 < kNodes; ++i) {
      if (!nodes_[i].dht->providerStore().get(key.hash().bytes(), Clock::now()).empty())
        return true;
    }
    return false;
  }));

  auto providers = run(first.dht->findProviders(key, 5, soon()));
  ASSERT_TRUE(providers.has_value()) << providers.error().text();
  // Up to 5 were asked for and several nodes may hold the record, but they all name the same peer,
  // which must be listed once.
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ(providers->at(0).id, last.host->id());
  EXPECT_EQ(providers->at(0).addrs, announced);

  // A key without providers gives an empty list and no error, unlike getValue below, which fails
  // when there is no value.
  auto none = run(first.dht->findProviders(Cid::rawSha256(asBytes("nobody has it")), 5, soon()));
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->empty());

  auto closest = run(first.dht->getClosestPeers(key.hash().bytes(), soon()));
  ASSERT_TRUE(closest.has_value()) << closest.error().text();
  // Five of the six: the asker does not list itself.
  EXPECT_EQ(closest->size(), kNodes - 1);

  auto peer = run(first.dht->findPeer(last.host->id(), soon()));
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  EXPECT_TRUE(std::find(peer->addrs.begin(), peer->addrs.end(), announced[0]) != peer->addrs.end());

  // The record key is made from the peer id of the same public key that is stored as the value, so
  // the two match and the validator accepts them. The key pair belongs to neither node.
  const auto pub = PrivateKey::generateEd25519().value().publicKey();
  const Bytes recordKey = publicKeyRecordKey(PeerId::fromPublicKey(pub).bytes());
  ASSERT_TRUE(run(last.dht->putValue(recordKey, pub.marshal(), soon())).has_value());
  auto value = run(first.dht->getValue(recordKey, soon()));
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(*value, pub.marshal());

  auto refused = run(last.dht->putValue(toBytes("/ipns/whatever"), toBytes("v"), soon()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("no validator"), std::string::npos);
  auto missing = run(first.dht->getValue(toBytes("/pk/nothing"), soon()));
  EXPECT_FALSE(missing.has_value());
}

// Sends all requests but the last over one stream, in a fixed order. The forged record must come
// at the end, because it costs the stream, and the oversized message needs a new one.
TEST_F(DhtNetwork, AnIncomingStreamCarriesManyRequests) {
  Node& server = addNode();
  Node& other = addNode();
  Node& raw = addNode(std::nullopt);
  connect(other, server);
  connect(raw, server);
  // raw has no Dht and so does not count. Without this wait the server might not know other yet,
  // and the first answer would be one peer short.
  ASSERT_TRUE(eventually([&] { return server.dht->routingTableSize() == 1; }));

  std::vector<std::string> protos = {std::string(kProtocolId)};
  auto st = run(raw.host->newStream(server.host->id(), protos, Clock::now() + 10s));
  ASSERT_TRUE(st.has_value()) << st.error().text();

  Message findNode;
  findNode.type = MessageType::kFindNode;
  findNode.key = server.host->id().bytes();
  auto r1 = run(roundTrip(*st, findNode));
  ASSERT_TRUE(r1.has_value()) << r1.error().text();
  EXPECT_EQ(r1->type, MessageType::kFindNode);
  // Asked for itself, the server names itself first, then the peers it knows.
  ASSERT_EQ(r1->closerPeers.size(), 2u);
  EXPECT_EQ(r1->closerPeers[0].id, server.host->id());
  EXPECT_EQ(r1->closerPeers[1].id, other.host->id());

  // Providers: only the sender itself, and only with addresses.
  const Bytes key = Multihash::sha2_256(asBytes("k")).bytes();
  Message add;
  add.type = MessageType::kAddProvider;
  add.key = key;
  // Each entry breaks one rule: other has addresses but is not the sender, raw is the sender but
  // has no addresses.
  add.providerPeers = {{other.host->id(), other.host->listenAddrs()}, {raw.host->id(), {}}};
  ASSERT_TRUE(run(sendOnly(*st, add)).has_value());
  // The ping serves as a barrier. Requests on a stream are handled in order, so its reply shows
  // that the add before it is done, and an empty store then means refused and not merely late.
  Message ping;
  ping.type = MessageType::kPing;
  auto r2 = run(roundTrip(*st, ping));
  ASSERT_TRUE(r2.has_value()) << r2.error().text();
  EXPECT_EQ(r2->type, MessageType::kPing);
  EXPECT_TRUE(server.dht->providerStore().get(key, Clock::now()).empty());

  add.providerPeers = {{raw.host->id(), raw.host->listenAddrs()}};
  ASSERT_TRUE(run(sendOnly(*st, add)).has_value());
  Message getProviders;
  getProviders.type = MessageType::kGetProviders;
  getProviders.key = key;
  auto r3 = run(roundTrip(*st, getProviders));
  ASSERT_TRUE(r3.has_value()) << r3.error().text();
  ASSERT_EQ(r3->providerPeers.size(), 1u);
  EXPECT_EQ(r3->providerPeers[0].id, raw.host->id());
  EXPECT_EQ(r3->providerPeers[0].addrs, raw.host->listenAddrs());

  // A record that fails its validator resets the stream.
  Message put;
  put.type = MessageType::kPutValue;
  put.key = toBytes("/pk/forged");
  put.record = Record{put.key, toBytes("v"), {}};
  auto r4 = run(roundTrip(*st, put));
  EXPECT_FALSE(r4.has_value());

  // A message above 4 MiB is refused as soon as its length is read.
  auto st2 = run(raw.host->newStream(server.host->id(), protos, Clock::now() + 10s));
  ASSERT_TRUE(st2.has_value()) << st2.error().text();
  Bytes huge;
  // Only the prefix is sent, 4194304 + 1 = 4194305, and no body follows. A server that waited for
  // the body before checking the length would leave the read below without an end.
  appendUvarint(huge, kMaxMessageSize + 1);
  ASSERT_TRUE(run(writeRaw(*st2, huge)).has_value());
  auto r5 = run(readFramed(**st2, kMaxMessageSize));
  ASSERT_FALSE(r5.has_value());
  EXPECT_TRUE(isNetError(r5.error(), NetErrc::kReset)) << r5.error().text();
}

TEST_F(DhtNetwork, StreamsFromOnePeerAreCapped) {
  DhtConfig capped;
  capped.maxInboundStreamsPerPeer = 2;
  Node& server = addNode(capped);
  Node& raw = addNode(std::nullopt);
  connect(raw, server);
  std::vector<std::string> protos = {std::string(kProtocolId)};
  Message ping;
  ping.type = MessageType::kPing;
  std::vector<std::shared_ptr<Stream>> open;
  for (int i = 0; i < 2; ++i) {
    auto st = run(raw.host->newStream(server.host->id(), protos, Clock::now() + 10s));
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // An answer shows the server holds the stream.
    ASSERT_TRUE(run(roundTrip(*st, ping)).has_value());
    open.push_back(*st);
  }
  // third is not asserted, since either outcome is a refusal: no stream at all, or one that fails
  // on its first request.
  auto third = run(raw.host->newStream(server.host->id(), protos, Clock::now() + 10s));
  // Reset at once: the reset may even overtake the protocol's echo.
  EXPECT_TRUE(!third || !run(roundTrip(*third, ping)).has_value());

  // Closing one frees its place.
  run(open[0]->close());
  // The server learns of the close in its own time, so opening is tried again until a stream is
  // answered.
  ASSERT_TRUE(eventually([&] {
    auto st = run(raw.host->newStream(server.host->id(), protos, Clock::now() + 10s));
    return st && run(roundTrip(*st, ping)).has_value();
  }));
}

// Eight identities from one address hold all the streams they may (8 each) and get half of
// the server's 64; a lookup from another address is still answered.
TEST_F(DhtNetwork, IdentitiesFromOneAddressLeaveRoomForOthers) {
  Node& server = addNode();
  std::vector<std::string> protos = {std::string(kProtocolId)};
  Message ping;
  ping.type = MessageType::kPing;
  // Nothing closes these before the test ends, so their places are still taken while the honest
  // node makes its requests.
  std::vector<std::shared_ptr<Stream>> held;
  size_t refused = 0;
  for (int i = 0; i < 8; ++i) {
    Node& hostile = addNode(std::nullopt, "127.0.0.2");
    connect(hostile, server);
    for (int j = 0; j < 8; ++j) {
      auto st = run(hostile.host->newStream(server.host->id(), protos, Clock::now() + 10s));
      if (st && run(roundTrip(*st, ping)).has_value()) {
        held.push_back(*st);
      } else {
        ++refused;
      }
    }
  }
  EXPECT_EQ(held.size(), 32u);
  EXPECT_EQ(refused, 32u);

  Node& honest = addNode();
  connect(honest, server);
  ASSERT_TRUE(eventually([&] { return honest.dht->routingTableSize() == 1; }));
  auto found = run(honest.dht->getClosestPeers(toBytes("any key"), soon()));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).id, server.host->id());
  // Its provider record is counted against its address.
  ASSERT_TRUE(run(honest.dht->provide(Cid::rawSha256(asBytes("honest")), soon())).has_value());
  // Polled because adding a provider has no reply, so provide() may return before the server has
  // stored the record. The holder is the bare IP, without a port.
  EXPECT_TRUE(
      eventually([&] { return server.dht->providerStore().recordsFrom("127.0.0.1") == 1; }));
}

TEST_F(DhtNetwork, TimeOutsSaySo) {
  Node& mute = addNode(std::nullopt);
  // Set before connecting, so that identify lists the protocol and asker takes this host for a
  // server.
  mute.host->setStreamHandler(std::string(kProtocolId), [](std::shared_ptr<Stream> s) {
    return silentHandler(std::move(s));
  });
  DhtConfig quick;
  // Far below the 20 s of soon(), so it is the single request that runs out and not the whole
  // query.
  quick.requestTimeout = 300ms;
  Node& asker = addNode(quick);
  connect(asker, mute);
  ASSERT_TRUE(eventually([&] { return asker.dht->routingTableSize() == 1; }));

  auto pinged = run(asker.dht->ping(mute.host->id()));
  ASSERT_FALSE(pinged.has_value());
  EXPECT_NE(pinged.error().text().find("timed out"), std::string::npos) << pinged.error().text();

  // A peer that does not answer leaves the routing table, and the lookup fails.
  auto lookup = run(asker.dht->getClosestPeers(toBytes("x"), soon()));
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(asker.dht->routingTableSize(), 0u);

  // Relies on the lookup above having left the table empty: with no peer to start from, provide()
  // must fail with this very text.
  auto lone = run(asker.dht->provide(Cid::rawSha256(asBytes("y")), soon()));
  ASSERT_FALSE(lone.has_value());
  EXPECT_EQ(lone.error().text(), "kad: failed to find any peer in table");
}

}  // namespace
}  // namespace korvel::libp2p::kad
