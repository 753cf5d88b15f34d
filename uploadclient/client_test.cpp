/*
 * Runs the upload client against real libp2p hosts on loopback and a fake gateway. MinerDouble
 * accepts uploads and records them, PeerDouble stands in for relays, and silent or closing
 * listeners play addresses that lead nowhere; the fixture builds matching options, plans, shards
 * and signed envelopes. Which peer id, address lists and relays a test puts into the shard or plan
 * decides the route taken. Results are read from three places: the returned Path, what the miner
 * recorded and what the gateway received.
 */
#include "uploadclient/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/sidecar/upload_sidecar.h"
#include "libp2p/host/silent_test_listener.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/relay/test_relay.h"
#include "p2pnet/host.h"
#include "p2pnet/reserve_circuit.h"
#include "p2pnet/upload_server.h"
#include "testing/fake_network/fake_network.h"
#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "uploadclient/errors.h"
#include "util/base64.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::uploadclient {
namespace {

using namespace std::chrono_literals;
using libp2p::testpeer::ClosingListener;
using libp2p::testpeer::SilentListener;
using nlohmann::json;
using testing::Face;

constexpr uint64_t kChain = 262144;
// The owner's key signs the envelopes. The miner's key below gives both the EVM address in the
// shard and the libp2p peer id, so the two describe one miner.
constexpr char kOwnerKey[] = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr char kMinerKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kIntent = "intent_" + std::string(64, 'a');

Secp256k1PrivateKey key(const char* hex) { return *Secp256k1PrivateKey::fromHex(hex); }
std::string minerEvm() { return toChecksumAddress(ethAddress(key(kMinerKey).publicKey())); }

Bytes shardBytes(size_t n) {
  Bytes b(n);
  // Runs 3, 10, 17 and so on modulo 256. As 7 is odd, each value appears once in 256 bytes, so a
  // short shift or a missing byte shows.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// A miner's upload protocol on 127.0.0.1 that records what reaches it and answers as told.
class MinerDouble {
 public:
  // relayClient: the host can take a reservation on a relay.
  explicit MinerDouble(bool relayClient = false) {
    // Port 0 lets the system pick a free port. The fixed key gives every instance the same peer
    // id, which tests can also work out without starting a miner.
    auto h = p2pnet::NewHost(io_.executor(), "", std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"},
                             libp2p::PrivateKey::fromSecp256k1(key(kMinerKey)), relayClient,
                             relayClient, false);
    EXPECT_TRUE(h) << h.error().text();
    host_ = *h;
    auto s = p2pnet::NewShardUploadServer(
        host_,
        [this](const p2pnet::UploadCall&, std::string_view meta, p2pnet::UploadBody body, int64_t,
               bool) -> Result<std::string> {
          // The handler runs on the host's thread and the test reads from its own, hence the lock.
          // Document and body are recorded before the refusal is decided, so refused attempts
          // count in metas() too.
          std::lock_guard lock(mu_);
          metas_.emplace_back(meta);
          bodies_.emplace_back(body.bytes.view().begin(), body.bytes.view().end());
          if (refuse_ > 0) {
            --refuse_;
            return fail("not now");
          }
          return std::string(R"({"receipt":"signed"})");
        });
    EXPECT_TRUE(s);
    server_ = *s;
  }
  ~MinerDouble() {
    // The handler captures this, so the server goes before the host and both before the members it
    // writes to.
    server_->Close();
    libp2p::runSync(boost::asio::make_strand(io_.executor()), host_->close());
  }
  std::string addr() const { return host_->listenAddrs().front().toString(); }
  std::string peer() const { return host_->id().toString(); }
  libp2p::Host* host() const { return host_.get(); }
  void refuseNext(int n) {
    std::lock_guard lock(mu_);
    refuse_ = n;
  }
  std::vector<json> metas() const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& m : metas_) out.push_back(json::parse(m));
    return out;
  }
  std::vector<Bytes> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  // Declared first and so destroyed last: the threads outlive the host and the server.
  libp2p::IoThreads io_{1};
  std::shared_ptr<libp2p::Host> host_;
  std::shared_ptr<p2pnet::ShardUploadServer> server_;
  mutable std::mutex mu_;
  std::vector<std::string> metas_;
  std::vector<Bytes> bodies_;
  int refuse_ = 0;
};

// A plain host on 127.0.0.1, optionally serving as a circuit relay.
class PeerDouble {
 public:
  explicit PeerDouble(bool relay = false) {
    // Without a key the host gets a fresh identity, so several doubles in one test have different
    // peer ids.
    auto h = p2pnet::NewHost(io_.executor(), "", std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"},
                             std::nullopt, false, false, false);
    EXPECT_TRUE(h) << h.error().text();
    host_ = *h;
    if (relay) relay_ = libp2p::relay::testing::TestRelay::attach(host_);
  }
  ~PeerDouble() { libp2p::runSync(boost::asio::make_strand(io_.executor()), host_->close()); }
  // The address with "/p2p/" and the peer id, as a plan lists relays.
  std::string p2pAddr() const {
    return host_->listenAddrs().front().toString() + "/p2p/" + host_->id().toString();
  }
  const libp2p::PeerId& id() const { return host_->id(); }
  std::vector<libp2p::Multiaddr> addrs() const { return host_->listenAddrs(); }

 private:
  libp2p::IoThreads io_{1};
  std::shared_ptr<libp2p::Host> host_;
  std::shared_ptr<libp2p::relay::testing::TestRelay> relay_;
};

// Each test has its own fake network, since gtest builds a new fixture object per test. The
// helpers agree with each other: shard() and envelope() describe the same data, miner and intent,
// so a test changes just the field it is about.
class UploadClientTest : public ::testing::Test {
 protected:
  Options options(bool withKey = true) {
    Options o;
    // The slash and blank at the end are there for Client::New to strip; left in, they would end
    // up inside request paths.
    o.Gateway = net_.gatewayUrl() + "/ ";
    o.ChainID = kChain;
    if (withKey) o.Key = key(kOwnerKey);
    o.ListenAddr = "/ip4/127.0.0.1/tcp/0";
    // Negative means no pause after a warm-up; zero would select the 2 s default.
    o.Warmup = -1ns;
    o.HTTPClient = miner::gatewayHttpOf(std::make_shared<miner::HttpClient>(10s));
    return o;
  }
  std::unique_ptr<Client> client(Options o) {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().text();
    // A failed New is reported here and yields null, so tests assert the pointer before using it.
    return c ? *std::move(c) : nullptr;
  }
  // As the sidecar makes it: no key, no gateway fallback.
  std::unique_ptr<Client> sidecarClient() {
    Options o = options(false);
    o.TransportOnly = true;
    o.NoGatewayFallback = true;
    return client(std::move(o));
  }

  Plan plan() const {
    Plan p;
    p.IntentID = kIntent;
    p.User = "korvel1owner";
    p.FileRoot = std::string(64, '1');
    return p;
  }
  // No peer id and no addresses: as it stands this shard can go only to the gateway.
  PlanShard shard(const Bytes& data) const {
    PlanShard s;
    s.SegmentID = 1;
    s.ShardIndex = 2;
    s.SegmentRoot = std::string(64, '2');
    s.ShardHash = "0x" + storage::ShardHash(data);
    s.ShardSize = static_cast<int64_t>(data.size());
    s.MinerEVM = minerEvm();
    s.AuthReady = true;
    return s;
  }
  // What a caller with its own key would pass in. The expiry is now plus lifetime, so -5 gives an
  // envelope that ran out five seconds ago.
  uploadauth::Envelope envelope(const Bytes& data, uint64_t nonce, int64_t lifetime = 600) const {
    uploadauth::UploadMessage m;
    m.IntentID = *uploadauth::ParseIntentID(kIntent);
    m.ShardHash = *uploadauth::ParseShardHash(storage::ShardHash(data));
    m.ShardSize = data.size();
    m.Miner = *parseEthAddress(minerEvm());
    m.Nonce = nonce;
    m.Expiry = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() +
                                     lifetime);
    const auto sig = uploadauth::Sign(kChain, key(kOwnerKey), m);
    return {"0x" + hexEncode(BytesView(sig.data(), sig.size())), nonce, m.Expiry};
  }
  std::vector<testing::RequestRecord> gatewayUploads() const {
    std::vector<testing::RequestRecord> out;
    for (auto& r : net_.requests(Face::Gateway)) {
      // Leaves out plan requests, so an empty result means that no shard was posted.
      if (r.method == "POST" && r.target == "/upload") out.push_back(r);
    }
    return out;
  }

  testing::FakeNetwork net_;
};

TEST_F(UploadClientTest, NewRefusesWhatItCannotWorkWithout) {
  const struct {
    const char* name;
    std::function<void(Options&)> change;
    std::string error;
  } cases[] = {
      {"no key", [](Options& o) { o.Key.reset(); }, "upload client: signing key is required"},
      {"blank gateway", [](Options& o) { o.Gateway = "  "; }, "upload client: gateway is required"},
      {"no chain id", [](Options& o) { o.ChainID = 0; }, "upload client: EVM chain id is required"},
      {"listen address QUIC cannot follow",
       [](Options& o) { o.ListenAddr = "/ip4/127.0.0.1/udp/0"; }, ""},
  };
  for (const auto& c : cases) {
    Options o = options();
    // The host starts only for the case with no expected text: the listen address is read only
    // when P2P is on. For that case any error will do.
    o.DisableP2P = c.error.empty() ? false : true;
    c.change(o);
    auto got = Client::New(std::move(o));
    ASSERT_FALSE(got) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
  // Transport-only needs neither key nor chain id.
  Options t = options(false);
  t.ChainID = 0;
  t.TransportOnly = true;
  t.DisableP2P = true;
  EXPECT_TRUE(Client::New(std::move(t)));
}

TEST_F(UploadClientTest, FetchPlanChecksThePlanAgainstTheRequestAndTheClient) {
  Options o = options();
  o.DisableP2P = true;
  auto c = client(std::move(o));
  ASSERT_TRUE(c);
  const std::string contract = uploadauth::kVerifyingContractText.data();
  std::string lowerContract = contract;
  for (char& ch : lowerContract) ch = static_cast<char>(std::tolower(ch));
  const struct {
    const char* name;
    json plan;
    std::string error;  // empty = accepted
  } cases[] = {
      {"matching",
       {{"intent_id", kIntent}, {"chain_id", kChain}, {"auth", {{"verifying_contract", contract}}}},
       ""},
      {"empty intent id, chain id 0, lower-case contract",
       {{"chain_id", 0}, {"auth", {{"verifying_contract", lowerContract}}}},
       ""},
      {"other intent",
       {{"intent_id", "intent_b"}},
       "upload plan: intent id \"intent_b\" does not match the request \"" + kIntent + "\""},
      {"other chain",
       {{"chain_id", 7}},
       "upload plan: chain id 7 does not match the configured 262144"},
      {"other contract",
       {{"auth", {{"verifying_contract", "0xdead"}}}},
       "upload plan: verifying contract 0xdead is not the storage precompile"},
      {"wrong type",
       {{"shards", {{{"segment_id", "one"}}}}},
       "upload plan: json: segment_id is not an integer"},
  };
  for (const auto& cs : cases) {
    net_.setUploadPlan(kIntent, cs.plan.dump());
    // The blanks around the id are trimmed before both the request and the comparison, so the
    // plan's id still matches.
    auto got = c->FetchPlan(Context(), " " + kIntent + " ");
    if (cs.error.empty()) {
      EXPECT_TRUE(got) << cs.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << cs.name;
      EXPECT_EQ(got.error().text(), cs.error) << cs.name;
    }
  }
  EXPECT_EQ(c->FetchPlan(Context(), " ").error().text(), "upload client: intent id is required");

  // A refusing gateway is quoted; an intent id with blanks, "&" and "#" is one query value.
  net_.failRoute(Face::Gateway, "GET", "/upload/plan", testing::HttpAnswer::text(503, " busy \n"),
                 1);
  // The quoted body loses its outer blanks and line break, so " busy \n" becomes "busy".
  EXPECT_EQ(c->FetchPlan(Context(), kIntent).error().text(), "upload plan: HTTP 503: busy");
  auto odd = c->FetchPlan(Context(), "a b&c#d");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(),
            "upload plan: HTTP 404: " + std::string(R"({"error":"upload plan not found"})"))
      << odd.error().text();
  // A space becomes +, & becomes %26 and # becomes %23; a raw # would cut the query short as a
  // fragment.
  EXPECT_EQ(net_.requests(Face::Gateway).back().target, "/upload/plan?intent=a+b%26c%23d");

  // More than 4 MiB is cut there, so the plan does not decode.
  net_.setUploadPlan(
      kIntent, json{{"intent_id", kIntent}, {"pad", std::string(kMaxGatewayAnswer, 'x')}}.dump());
  // The padding alone fills the whole 4 MiB allowance, so the cut falls inside a string and the
  // JSON never closes.
  auto big = c->FetchPlan(Context(), kIntent);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().text().starts_with("upload plan: invalid JSON")) << big.error().text();
}

TEST_F(UploadClientTest, ShardChecksComeBeforeAnyRoute) {
  Options o = options();
  // With P2P off, a shard that slipped through the checks would go straight to the gateway, where
  // gatewayUploads() would show it.
  o.DisableP2P = true;
  auto c = client(std::move(o));
  ASSERT_TRUE(c);
  const Bytes data = shardBytes(5000);
  // One fault per case, in the order the client checks. The "0X" case ends in "want 0x" plus the
  // hash, because the text is lower-cased only after a lower-case prefix was looked for.
  const struct {
    const char* name;
    std::function<void(PlanShard&)> change;
    int64_t lifetime;
    std::string error;
  } cases[] = {
      {"not auth ready", [](PlanShard& s) { s.AuthReady = false; }, 600,
       "upload client: shard 1/2 has no pinned hash; use the gateway"},
      {"no hash", [](PlanShard& s) { s.ShardHash.clear(); }, 600,
       "upload client: shard 1/2 has no pinned hash; use the gateway"},
      {"size", [](PlanShard& s) { s.ShardSize = 4999; }, 600,
       "upload client: shard 1/2 is 5000 bytes, plan says 4999"},
      {"0X is not removed", [&](PlanShard& s) { s.ShardHash = "0X" + storage::ShardHash(data); },
       600,
       "upload client: shard 1/2 hash mismatch: got " + storage::ShardHash(data) + " want 0x" +
           storage::ShardHash(data)},
      {"no miner", [](PlanShard& s) { s.MinerEVM = " "; }, 600,
       "upload client: shard 1/2 has no miner EVM address"},
      {"expired envelope", [](PlanShard&) {}, -5, "upload authorization has expired"},
  };
  for (const auto& cs : cases) {
    PlanShard s = shard(data);
    cs.change(s);
    // The envelope is signed for the true data, so apart from the expired one only the shard's
    // description can cause the refusal.
    auto got =
        c->UploadShardWithEnvelope(Context(), plan(), s, data, envelope(data, 1, cs.lifetime));
    ASSERT_FALSE(got) << cs.name;
    EXPECT_EQ(got.error().text(), cs.error) << cs.name;
  }
  EXPECT_TRUE(gatewayUploads().empty());
}

TEST_F(UploadClientTest, PushesToTheMinerWithTheNineKeyDocument) {
  MinerDouble miner;
  auto c = client(options());
  ASSERT_TRUE(c);
  const Bytes data = shardBytes(3 * 4096 + 5);
  PlanShard s = shard(data);
  s.ShardSize = 0;  // sized from the bytes, and signed with that size
  s.PeerID = miner.peer();
  s.PublicAddrs = {miner.addr() + "/p2p/" + miner.peer()};
  auto got = c->UploadShard(Context(), plan(), s, data);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Path, "p2p-direct");
  EXPECT_EQ(got->Receipt, R"({"receipt":"signed"})");
  ASSERT_EQ(miner.metas().size(), 1u);
  const json doc = miner.metas()[0];
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // nlohmann::json keeps object keys sorted, so this checks which nine keys there are, not the
  // order in which they were sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"auth", "file_root", "intent_id", "segment_id",
                                            "segment_root", "shard_hash", "shard_index",
                                            "shard_size", "user"}));
  EXPECT_EQ(doc["shard_size"], data.size());
  EXPECT_EQ(doc["shard_hash"], s.ShardHash);
  // Over libp2p the bytes travel beside the document; no key of it holds them.
  EXPECT_EQ(miner.bodies()[0], data);
  // The owner signed exactly this: the signer recovers from the document's own fields.
  uploadauth::UploadMessage m;
  // The miner's address is not in the document, so it comes from the shard's helper; nonce and
  // expiry come from the document, because the client chose them.
  m.IntentID = *uploadauth::ParseIntentID(kIntent);
  m.ShardHash = *uploadauth::ParseShardHash(s.ShardHash);
  m.ShardSize = data.size();
  m.Miner = *parseEthAddress(minerEvm());
  m.Nonce = doc["auth"]["nonce"];
  m.Expiry = doc["auth"]["expiry"];
  auto sig = hexDecode(doc["auth"]["signature"].get<std::string>().substr(2));
  ASSERT_TRUE(sig);
  auto signer = uploadauth::Recover(kChain, *sig, m);
  ASSERT_TRUE(signer);
  EXPECT_EQ(*signer, ethAddress(key(kOwnerKey).publicKey()));
}

TEST_F(UploadClientTest, EveryAttemptAfterAFailureCarriesAFreshNonceWithAKey) {
  MinerDouble miner;
  auto c = client(options());
  ASSERT_TRUE(c);
  const Bytes data = shardBytes(4096);
  PlanShard s = shard(data);
  s.PeerID = miner.peer();
  s.LocalAddrs = {miner.addr()};
  s.RelayAddrs = {miner.addr()};  // any address stands for the relayed route here
  // Refuses the local attempt and then the relayed one, which leaves the gateway as the third
  // carrier.
  miner.refuseNext(2);
  auto got = c->UploadShard(Context(), plan(), s, data);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Path, "gateway");
  const auto metas = miner.metas();
  ASSERT_EQ(metas.size(), 2u);
  const auto uploads = gatewayUploads();
  ASSERT_EQ(uploads.size(), 1u);
  const json gw = json::parse(uploads[0].body);
  // In order of sending: local, relayed, gateway. Each has to be greater than the one before, not
  // merely different.
  const uint64_t n1 = metas[0]["auth"]["nonce"], n2 = metas[1]["auth"]["nonce"],
                 n3 = gw["auth"]["nonce"];
  EXPECT_LT(n1, n2);
  EXPECT_LT(n2, n3);
  // The header repeats the nonce of the body, so the envelope was renewed before both were built.
  EXPECT_EQ(uploads[0].headers.at("x-korvel-upload-nonce"), std::to_string(n3));

  // Transport-only: the caller's envelope, unchanged, on every attempt and the fallback.
  Options o = options(false);
  o.TransportOnly = true;
  auto t = client(std::move(o));
  ASSERT_TRUE(t);
  // One refusal this time: the local attempt fails and the relayed one succeeds. "not now" is no
  // time-out, and this is another client, so nothing suppresses the local probe.
  miner.refuseNext(1);
  const auto env = envelope(data, 77);
  auto relayed = t->UploadShardWithEnvelope(Context(), plan(), s, data, env);
  ASSERT_TRUE(relayed) << relayed.error().text();
  EXPECT_EQ(relayed->Path, "p2p-relay");
  const auto all = miner.metas();
  // The double keeps its records, so these are the two from above plus two new ones, at indexes 2
  // and 3.
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(all[i]["auth"],
              json({{"signature", env.Signature}, {"nonce", 77}, {"expiry", env.Expiry}}));
  }
}

TEST_F(UploadClientTest, GatewayFallbackPostsTheDocumentWithTheShard) {
  Options o = options(false);
  o.TransportOnly = true;
  auto c = client(std::move(o));
  ASSERT_TRUE(c);
  const Bytes data = shardBytes(9000);
  PlanShard s = shard(data);
  // A well-formed id of a miner that is not running. It must decode, or the client would go to the
  // gateway without trying the address.
  s.PeerID =
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::fromSecp256k1(key(kMinerKey)).publicKey())
          .toString();
  s.PublicAddrs = {"/ip4/127.0.0.1/tcp/1"};  // nothing listens there
  const auto env = envelope(data, 5);
  // 201 rather than 200: any 2xx status counts as accepted on this path, unlike for the plan.
  net_.setGatewayUploadAnswer(201, R"({"receipt":"from the gateway"})");
  auto got = c->UploadShardWithEnvelope(Context(), plan(), s, data, env);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Path, "gateway");
  EXPECT_EQ(got->Receipt, R"({"receipt":"from the gateway"})");
  const auto uploads = gatewayUploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& h = uploads[0].headers;
  EXPECT_EQ(h.at("content-type"), "application/json");
  EXPECT_EQ(h.at("x-korvel-upload-signature"), env.Signature);
  EXPECT_EQ(h.at("x-korvel-upload-nonce"), "5");
  EXPECT_EQ(h.at("x-korvel-upload-expiry"), std::to_string(env.Expiry));
  const json body = json::parse(uploads[0].body);
  EXPECT_EQ(body["data_base64"], base64Encode(data));
  EXPECT_EQ(body["intent_id"], kIntent);
  EXPECT_EQ(body["segment_id"], 1);
  EXPECT_EQ(body["shard_index"], 2);

  const struct {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } refusals[] = {
      {"refused", 400, " bad shard \n", "upload gateway: HTTP 400: bad shard"},
      // A receipt cut short at 4 MiB is no receipt.
      {"over 4 MiB", 200, std::string(kMaxGatewayAnswer + 1, 'r'),
       "upload gateway: answer is longer than 4194304 bytes"},
  };
  // The second answer is 4194305 bytes, one over the limit, and fails in spite of its status 200.
  for (const auto& r : refusals) {
    net_.setGatewayUploadAnswer(r.status, r.body);
    auto refused = c->UploadShardWithEnvelope(Context(), plan(), s, data, env);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().text(), r.error) << r.name;
  }
}

TEST_F(UploadClientTest, WithoutFallbackNoRouteIsErrNoP2PRoute) {
  auto c = sidecarClient();
  ASSERT_TRUE(c);
  const Bytes data = shardBytes(100);
  SilentListener silent;
  PlanShard s = shard(data);
  s.PeerID =
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::fromSecp256k1(key(kMinerKey)).publicKey())
          .toString();
  // The listener takes the connection and says nothing, so the attempt ends by its 2 s budget and
  // not by a refusal.
  s.LocalAddrs = {silent.addr()};
  auto first = c->UploadShardWithEnvelope(Context(), plan(), s, data, envelope(data, 1));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "no p2p route to the assigned miner (shard 1/2)");
  EXPECT_TRUE(isNoP2PRoute(first.error()));
  EXPECT_EQ(silent.accepted(), 1);
  // The local attempt timed out, so the next upload within 300 s does not try it again.
  auto second = c->UploadShardWithEnvelope(Context(), plan(), s, data, envelope(data, 2));
  ASSERT_FALSE(second);
  EXPECT_TRUE(isNoP2PRoute(second.error()));
  // Still 1: the local provider was skipped and no other was left, so the second upload fails
  // without a dial.
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_TRUE(gatewayUploads().empty());
  // The same words in an unrelated error do not count; the check does not rest on the text.
  EXPECT_FALSE(isNoP2PRoute(Error("no p2p route to the assigned miner")));
}

TEST_F(UploadClientTest, AMinerBehindASilentLocalAddressGetsTheShardByTheRelayedRoute) {
  auto c = sidecarClient();
  ASSERT_TRUE(c);
  MinerDouble miner;
  SilentListener silent;
  const Bytes data = shardBytes(4096);
  PlanShard s = shard(data);
  s.PeerID = miner.peer();
  s.LocalAddrs = {silent.addr()};
  s.RelayAddrs = {miner.addr()};  // any address stands for the relayed route here
  const auto start = std::chrono::steady_clock::now();
  // The first round pays for the local time-out and then goes by relay; the second skips the local
  // address.
  for (uint64_t nonce : {1, 2}) {
    auto got = c->UploadShardWithEnvelope(Context(), plan(), s, data, envelope(data, nonce));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Path, "p2p-relay");
    // Only the first upload's local attempt met the silent address; no relayed attempt did.
    EXPECT_EQ(silent.accepted(), 1);
  }
  // Half of one 90 s remote budget, so a relayed attempt stuck on the silent address would exceed
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
  EXPECT_EQ(miner.metas().size(), 2u);
}

TEST_F(UploadClientTest, WarmUpPutsTheRelayThatAnsweredBeforeOneThatDidNot) {
  ClosingListener refusing;
  PeerDouble relay(true);
  // Made as a relay client, which lets it take the reservation that gives the circuit address
  // below.
  MinerDouble miner(true);
  auto circuit = p2pnet::ReserveCircuit(Context(), miner.host(), relay.id(), relay.addrs());
  ASSERT_TRUE(circuit) << circuit.error().text();
  // A random peer id makes the address well-formed, though no such peer answers there.
  const std::string refusingRelay =
      refusing.addr() + "/p2p/" +
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey()).toString();

  auto c = sidecarClient();
  ASSERT_TRUE(c);
  const Bytes data = shardBytes(4096);
  Plan p = plan();
  p.Relays = {refusingRelay, relay.p2pAddr()};  // the one that never answers first
  PlanShard s = shard(data);
  s.PeerID = miner.peer();
  // The refusing relay leads here as well, so only the latency measured by the warm-up can put the
  // other in front.
  s.RelayAddrs = {refusingRelay + "/p2p-circuit/p2p/" + miner.peer(), circuit->toString()};
  auto got = c->UploadShardWithEnvelope(Context(), p, s, data, envelope(data, 1));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Path, "p2p-relay");
  // The refusing relay saw the warm-up's dial only: the upload went through the measured relay
  // first.
  EXPECT_EQ(refusing.accepted(), 1);
  EXPECT_EQ(miner.metas().size(), 1u);
}

TEST_F(UploadClientTest, WarmUpDialsTheFirstFewRelaysOnce) {
  std::vector<std::unique_ptr<PeerDouble>> relays;
  Plan p = plan();
  for (int i = 0; i < 6; ++i) {
    relays.push_back(std::make_unique<PeerDouble>());
    p.Relays.push_back(relays.back()->p2pAddr());
  }
  // The list is now 0, 0, 1, 2, 3, 4, 5. Only with the repeat left out do the four places reach
  // relay 3.
  p.Relays.insert(p.Relays.begin() + 1, relays[0]->p2pAddr());  // listed twice
  MinerDouble miner;
  auto c = sidecarClient();
  ASSERT_TRUE(c);
  const Bytes data = shardBytes(4096);
  PlanShard s = shard(data);
  s.PeerID = miner.peer();
  s.PublicAddrs = {miner.addr()};
  auto got = c->UploadShardWithEnvelope(Context(), p, s, data, envelope(data, 1));
  ASSERT_TRUE(got) << got.error().text();
  for (size_t i = 0; i < relays.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->host()->connectedness(relays[i]->id()),
              i < kMaxWarmRelays ? libp2p::Connectedness::kConnected
                                 : libp2p::Connectedness::kNotConnected);
  }
}

TEST_F(UploadClientTest, AFirstPlanWithoutRelaysLeavesTheWarmUpForALaterOne) {
  MinerDouble miner;
  PeerDouble first, second;
  auto c = sidecarClient();
  ASSERT_TRUE(c);
  const Bytes data = shardBytes(4096);
  PlanShard s = shard(data);
  s.PeerID = miner.peer();
  s.PublicAddrs = {miner.addr()};
  Plan p = plan();
  uint64_t nonce = 0;
  // A failed ASSERT_TRUE returns from the lambda only; the test itself goes on after it.
  auto upload = [&](std::vector<std::string> relays) {
    p.Relays = std::move(relays);
    auto got = c->UploadShardWithEnvelope(Context(), p, s, data, envelope(data, ++nonce));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Path, "p2p-direct");
  };
  // No relays to dial, so this must not use up the client's one warm-up.
  upload({});
  upload({first.p2pAddr()});
  EXPECT_EQ(c->host()->connectedness(first.id()), libp2p::Connectedness::kConnected);
  upload({second.p2pAddr()});  // warmed up once already
  EXPECT_EQ(c->host()->connectedness(second.id()), libp2p::Connectedness::kNotConnected);
}

TEST_F(UploadClientTest, EachRouteHasItsOwnAttemptBudget) {
  constexpr auto kLocal = 500ms;
  constexpr auto kRemote = 3s;
  const Bytes data = shardBytes(100);
  SilentListener silent;
  const struct {
    const char* route;
    std::vector<std::string> PlanShard::*addrs;
    std::chrono::milliseconds budget;
  } cases[] = {
      {"local", &PlanShard::LocalAddrs, kLocal},
      {"direct", &PlanShard::PublicAddrs, kRemote},
      {"relay", &PlanShard::RelayAddrs, kRemote},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route);
    Options o = options(false);
    o.TransportOnly = true;
    o.NoGatewayFallback = true;
    o.LocalAttemptTimeout = kLocal;
    o.RemoteAttemptTimeout = kRemote;
    // A new client per case: all cases share a peer id, and a client remembers a local time-out
    // for that peer.
    auto c = client(std::move(o));
    ASSERT_TRUE(c);
    PlanShard s = shard(data);
    s.PeerID =
        libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::fromSecp256k1(key(kMinerKey)).publicKey())
            .toString();
    // Member access binds tighter than .*, so this reads s.*(tc.addrs) and fills the one list
    // under test.
    s.*tc.addrs = {silent.addr()};
    const auto start = std::chrono::steady_clock::now();
    auto got = c->UploadShardWithEnvelope(Context(), plan(), s, data, envelope(data, 1));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(isNoP2PRoute(got.error()));
    // A silent address holds an attempt for its whole budget, and the local one is far shorter.
    EXPECT_GE(took, tc.budget);
    // Only the local case has an upper bound; it shows that the remote budget was not applied
    // there.
    if (tc.budget == kLocal) {
      EXPECT_LT(took, kRemote);
    }
  }
}

TEST(UploadClientHelpersTest, TimeOutsAndAddresses) {
  EXPECT_TRUE(localProbeTimedOut(wrap(Error(std::string(kContextDeadlineExceeded)), "connect x")));
  EXPECT_TRUE(localProbeTimedOut(Error("dial: i/o Timeout")));
  EXPECT_TRUE(localProbeTimedOut(Error("read: timed out")));
  EXPECT_FALSE(localProbeTimedOut(Error("connection refused")));

  EthAddress want{};
  want[19] = 0x01;
  // An odd digit count gets a leading zero, so "0x1" is the byte 01, right-aligned in the 20.
  EXPECT_EQ(hexToAddress("0x1"), want);
  // "0X" counts as a prefix here; read as digits it would end the parse at once and leave zeros.
  EXPECT_EQ(hexToAddress("0X01"), want);
  EXPECT_EQ(hexToAddress("zz"), EthAddress{});
  EthAddress longer{};
  for (size_t i = 0; i < 20; ++i) longer[i] = static_cast<uint8_t>(i + 2);
  // 22 bytes go in; the two ff in front are dropped and the last 20 remain.
  EXPECT_EQ(hexToAddress("ffff" + hexEncode(BytesView(longer.data(), longer.size()))), longer);
}

}  // namespace
}  // namespace korvel::uploadclient
