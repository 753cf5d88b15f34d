// Our DHT in a network of js-libp2p DHT servers on 127.0.0.1: three js nodes chained by dials,
// our server node bootstrapping from the first.

#include <gtest/gtest.h>

#include <thread>

#include "libp2p/host/interop/js_peer.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/kad/dht.h"
#include "libp2p/kad/records.h"
#include "p2pnet/discovery.h"
#include "util/hex.h"

namespace korvel::libp2p::interop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Has spaces at both ends and goes unchanged to both Announce and MinerKey, so the key that is
// looked up matches only if both treat them alike.
constexpr std::string_view kMinerAddr = "  KVL1qy352euf40x77qfrg4ncn27dauqjx3t83x4ummcpydzk0  ";

// Gives the node a fresh key and a port picked by the system. A failed start is recorded by EXPECT
// and returned as null, since ASSERT cannot be used in a function that returns a value; SetUp
// stops on the null.
std::unique_ptr<JsPeer> startJs() {
  auto key = PrivateKey::generateEd25519();
  EXPECT_TRUE(key.has_value());
  json config = {{"keyHex", hexEncode(key->marshal())}, {"listen", {"/ip4/127.0.0.1/tcp/0"}}};
  auto peer = JsPeer::start(config, 30s, "kad_peer.mjs");
  EXPECT_TRUE(peer.has_value()) << peer.error().text();
  return peer ? std::move(*peer) : nullptr;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

class KadInterop : public ::testing::Test {
 protected:
  // Runs before each test, so every test has a fresh network. The order counts: the js nodes are
  // linked and know each other before our node joins through js#1, which is then able to lead it
  // to the rest.
  void SetUp() override {
    for (auto& js : js_) {
      js = startJs();
      ASSERT_NE(js, nullptr);
    }
    // js#1 <- js#2 <- js#3.
    for (size_t i = 1; i < js_.size(); ++i) {
      auto r = js_[i]->request({{"op", "dial"}, {"addr", js_[i - 1]->addrs().at(0)}}, 30s);
      ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    // One entry is enough for each: js#1 and js#3 have a single link in the chain, js#2 has two.
    for (auto& js : js_) waitForRouting(*js);

    // A secp256k1 identity, while the js nodes use Ed25519, so the two sides have to handle each
    // other's key type.
    HostConfig cfg(PrivateKey::generateSecp256k1().value());
    cfg.listenAddrs = {Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    host_ = Host::create(io_.executor(), cfg).value();
    ASSERT_TRUE(runSync(io_.executor(), host_->listen()).has_value());

    auto boot = peerInfoFromP2pAddr(js_[0]->addrs().at(0));
    ASSERT_TRUE(boot.has_value()) << boot.error().text();
    std::vector<PeerInfo> peers = {*boot};
    auto d = p2pnet::NewDiscovery(Context().withTimeout(30s), host_, peers, true);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    discovery_ = *d;
    // Without a routing peer, the first announcement or put of a test would have nobody to go to.
    auto w = discovery_->WaitForRoutingPeers(Context().withTimeout(15s));
    ASSERT_TRUE(w.has_value()) << w.error().text();
  }

  // Also runs when SetUp stopped half way, hence the null checks. Our side closes first, discovery
  // before its host, while the js nodes are still up.
  void TearDown() override {
    if (discovery_) discovery_->Close();
    if (host_) runSync(io_.executor(), host_->close());
    for (auto& js : js_) js.reset();
  }

  // Asks up to 100 times with 100 ms between, so about 10 s plus the time the requests take.
  static void waitForRouting(JsPeer& js) {
    for (int i = 0; i < 100; ++i) {
      auto r = js.request({{"op", "routing"}}, 10s);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      if ((*r)["size"].get<int>() > 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "js routing table stayed empty";
  }

  template <class T>
  T run(Task<T> t) {
    return runSync(asio::make_strand(io_.executor()), std::move(t));
  }

  IoThreads io_{2};
  std::array<std::unique_ptr<JsPeer>, 3> js_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<p2pnet::Discovery> discovery_;
};

// js#3 is asked because our node was never told of it: it has to reach the record through the DHT,
// and get back both the direct and the relayed address.
TEST_F(KadInterop, JsFindsOurProviderRecordWithTheAnnouncedAddresses) {
  const PeerId jsRelay = PeerId::parse(js_[0]->id()).value();
  const std::vector<Multiaddr> announced = {
      host_->listenAddrs().at(0),
      Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/p2p/" + jsRelay.toString() + "/p2p-circuit")
          .value(),
  };
  auto a = discovery_->Announce(Context().withTimeout(30s), kMinerAddr, announced);
  ASSERT_TRUE(a.has_value()) << a.error().text();

  const std::string key = p2pnet::MinerKey(kMinerAddr).toString();
  // The node gets 30 s for the lookup and the request 40 s, so the node's own limit runs out first
  // and its answer can still arrive.
  auto r = js_[2]->request(
      {{"op", "findprov"}, {"cid", key}, {"want", host_->id().toString()}, {"timeoutMs", 30000}},
      40s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::vector<std::string> addrs;
  for (const auto& p : (*r)["providers"]) {
    if (p["id"] == host_->id().toString()) addrs = p["addrs"].get<std::vector<std::string>>();
  }
  // addrs is empty both when our peer is not listed and when it is listed without addresses;
  // either fails here.
  ASSERT_FALSE(addrs.empty()) << "our peer is not among the providers: " << r->dump();
  // Checks only that the announced addresses are present, since the js node may know others for
  // us.
  for (const auto& want : announced) {
    EXPECT_TRUE(contains(addrs, want.toString())) << want.toString() << " missing in " << r->dump();
  }
}

TEST_F(KadInterop, WeFindAJsProviderAndJsFindsUs) {
  const Cid content = Cid::rawSha256(asBytes("a shard the js node holds"));
  auto p = js_[1]->request({{"op", "provide"}, {"cid", content.toString()}}, 40s);
  ASSERT_TRUE(p.has_value()) << p.error().text();

  kad::QueryOptions opts{Clock::now() + 30s, {}};
  // Asks for a single provider, and only js#2 provides this content, so the result is settled.
  auto found = run(discovery_->dht->findProviders(content, 1, opts));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).id.toString(), js_[1]->id());
  EXPECT_FALSE(found->at(0).addrs.empty());

  // The other direction: js#3 is given nothing but our peer id and has to come up with our listen
  // address.
  auto peer = js_[2]->request(
      {{"op", "findpeer"}, {"peer", host_->id().toString()}, {"timeoutMs", 30000}}, 40s);
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  EXPECT_EQ((*peer)["peer"], host_->id().toString());
  const auto addrs = (*peer)["addrs"].get<std::vector<std::string>>();
  EXPECT_TRUE(contains(addrs, host_->listenAddrs().at(0).toString())) << peer->dump();
}

// Both sides must build the same record key from a peer id and marshal public keys to the same
// bytes. Values cross to the js side as hex and are compared whole.
TEST_F(KadInterop, PublicKeyRecordsTravelBothWays) {
  // Ours, put by us and read by js#3.
  const Bytes ourKey = kad::publicKeyRecordKey(host_->id().bytes());
  const Bytes ourValue = host_->identity().publicKey().marshal();
  kad::QueryOptions opts{Clock::now() + 30s, {}};
  auto put = run(discovery_->dht->putValue(ourKey, ourValue, opts));
  ASSERT_TRUE(put.has_value()) << put.error().text();
  auto got =
      js_[2]->request({{"op", "get"}, {"keyHex", hexEncode(ourKey)}, {"timeoutMs", 30000}}, 40s);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ((*got)["valueHex"], hexEncode(ourValue));

  // Someone else's, put by js#3 and read by us.
  auto other = PrivateKey::generateEd25519().value().publicKey();
  const Bytes otherKey = kad::publicKeyRecordKey(PeerId::fromPublicKey(other).bytes());
  auto jsPut = js_[2]->request(
      {{"op", "put"}, {"keyHex", hexEncode(otherKey)}, {"valueHex", hexEncode(other.marshal())}},
      40s);
  ASSERT_TRUE(jsPut.has_value()) << jsPut.error().text();
  // A new deadline, because the put and the two js requests since opts was made may have used up
  // its 30 s.
  kad::QueryOptions getOpts{Clock::now() + 30s, {}};
  auto value = run(discovery_->dht->getValue(otherKey, getOpts));
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(*value, other.marshal());
}

}  // namespace
}  // namespace korvel::libp2p::interop
