// End-to-end shard network: the real korvel-miner program listening on libp2p against the
// loopback fake network, with js-libp2p peers fetching, uploading and looking the miner up in
// the DHT.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/http_client.h"
#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/intake/ethers_check.h"
#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "config/network_preset.h"
#include "crypto/sha256.h"
#include "legacysign/receipt.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/host/interop/js_peer.h"
#include "p2pnet/discovery.h"

namespace korvel::miner {
namespace {

namespace fs = std::filesystem;
namespace pb = storage::v1;
using namespace std::chrono_literals;
using e2e::bech32Of;
using e2e::checksumOf;
using e2e::freePort;
using e2e::key;
using e2e::kvl;
using e2e::lowerHexOf;
using e2e::MinerProcess;
using e2e::TempDir;
using e2e::unixNow;
using libp2p::interop::JsPeer;
using nlohmann::json;
using uploadtest::kIntent;
using uploadtest::kOwnerKey;
using uploadtest::shardBytes;

constexpr char kMinerKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kExpiredIntent = "intent_" + std::string(64, 'e');
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kMaxShard = 64 * kMiB;
constexpr auto kPeerReady = 30s;
// Generous: a 64 MiB shard crosses two sanitized processes on a small machine.
constexpr auto kOpTimeout = 120s;

std::string peerIdOf(const char* hexKey) {
  return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::fromSecp256k1(key(hexKey)).publicKey())
      .toString();
}
std::string sha256Hex(BytesView b) {
  const auto d = sha256(b);
  return hexEncode(BytesView(d.data(), d.size()));
}

std::string uvarint(size_t n) {
  std::string out;
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out;
}
std::string framedHex(const std::string& body) {
  const std::string all = uvarint(body.size()) + body;
  return hexEncode(BytesView(reinterpret_cast<const uint8_t*>(all.data()), all.size()));
}

std::unique_ptr<JsPeer> startPeer(std::string_view script, bool quic = false) {
  auto peer =
      JsPeer::start(json{{"listen", {"/ip4/127.0.0.1/tcp/0"}}, {"quic", quic}}, kPeerReady, script);
  if (!peer) {
    ADD_FAILURE() << peer.error().text();
    return nullptr;
  }
  return std::move(*peer);
}

class P2PE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.addAccount(bech32Of(kMinerKey), 11, 0, kvl(50));
    net_.setMiningParamsJson(
        R"({"min_miner_stake":"1000000000000000000000","min_miner_capacity_bytes":1000,)"
        R"("reward_capacity_bytes_per_kvl":1000})");
    data_ = home_.path() + "/data";
  }

  std::vector<std::string> minerArgs(uint16_t httpPort, uint16_t p2pPort) const {
    // clang-format off
    return {"-gateway", net_.gatewayUrl(), "-chain-rpc", net_.chainRpcUrl(), "-key-stdin",
            "-data", data_, "-addr", fmt::format("127.0.0.1:{}", httpPort),
            "-endpoint", fmt::format("http://miner.example.net:{}", httpPort),
            "-upload-auth", "enforce", "-min-free-disk", "0", "-disk-reserve", "0",
            "-stake", "1000000000000000000000", "-prove-interval", "1m", "-repair=false",
            "-claim=false", "-capacity-scale-interval", "0",
            "-p2p-listen", fmt::format("/ip4/127.0.0.1/tcp/{}", p2pPort)};
    // clang-format on
  }

  // The program on fresh loopback ports, once its shard network says it serves. The start-up
  // line must name the miner key's peer id and the one listen address.
  std::unique_ptr<MinerProcess> startMiner(std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      p2pPort_ = freePort();
      httpPort_ = freePort();
      auto args = minerArgs(httpPort_, p2pPort_);
      args.insert(args.end(), extra.begin(), extra.end());
      auto p = std::make_unique<MinerProcess>(args, home_.path(), std::string(kMinerKey) + "\n");
      const std::string serving = "p2p: serving shards as peer ";
      auto state = [&] {
        const std::string err = p->err();
        const size_t at = err.find(serving);
        if (at != std::string::npos && err.find('\n', at) != std::string::npos) return 1;
        return err.find("p2p: p2p host: ") != std::string::npos ? -1 : 0;
      };
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (state() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
      }
      if (state() < 0 && p->err().find("address already in use") != std::string::npos) continue;
      if (state() != 1) {
        ADD_FAILURE() << "the shard network did not come up:\n" << p->err();
        return nullptr;
      }
      // With -p2p-quic the QUIC address on the same port number follows the TCP one.
      const bool quic = std::find(extra.begin(), extra.end(), "-p2p-quic") != extra.end();
      const std::string quicAddr =
          quic ? fmt::format(" /ip4/127.0.0.1/udp/{}/quic-v1", p2pPort_) : "";
      const std::string want = fmt::format("{}{}, announcing [/ip4/127.0.0.1/tcp/{}{}]", serving,
                                           peerIdOf(kMinerKey), p2pPort_, quicAddr);
      bool found = false;
      for (const auto& m : p->logMessages()) found = found || m == want;
      EXPECT_TRUE(found) << "want " << want << "\n" << p->err();
      return p;
    }
    ADD_FAILURE() << "no free loopback port for the miner";
    return nullptr;
  }

  std::string minerAddr() const {
    return fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", p2pPort_, peerIdOf(kMinerKey));
  }

  // The QUIC address the daemon derives from its TCP one: same IP, same port number.
  std::string minerQuicAddr() const {
    return fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1/p2p/{}", p2pPort_, peerIdOf(kMinerKey));
  }

  json fetch(JsPeer& peer, json req) {
    req["op"] = "fetch";
    if (!req.contains("target")) req["target"] = minerAddr();
    auto r = peer.request(std::move(req), kOpTimeout);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return json{{"status", -2}};
    }
    return *r;
  }

  json upload(JsPeer& peer, json req) {
    req["op"] = "upload";
    req["target"] = minerAddr();
    auto r = peer.request(std::move(req), kOpTimeout);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return json{{"status", -2}};
    }
    return *r;
  }

  ShardStore store() const { return ShardStore(data_ + "/shards"); }
  std::vector<std::string> fileNamesUnderShards() const {
    std::vector<std::string> names;
    if (!fs::exists(data_ + "/shards")) return names;
    for (auto& e : fs::recursive_directory_iterator(data_ + "/shards")) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    return names;
  }

  // An intent of the owner with (segment 0, shard i) of shards[i] assigned to this miner.
  void putChainIntent(const std::string& intent, const std::vector<Bytes>& shards,
                      const std::string& storageStatus = "") {
    pb::Intent in;
    in.set_intent_id(intent);
    in.set_user(bech32Of(kOwnerKey));
    in.set_storage_status(storageStatus);
    for (size_t i = 0; i < shards.size(); ++i) {
      auto* a = in.add_assignments();
      a->set_miner_address(bech32Of(kMinerKey));
      a->set_segment_index(0);
      a->set_shard_index(static_cast<int64_t>(i));
      a->set_shard_hash(storage::ShardHash(shards[i]));
      a->set_shard_size(static_cast<int64_t>(shards[i].size()));
    }
    net_.setIntent(in);
  }
  void putChainIntent(const std::string& intent, const Bytes& data,
                      const std::string& storageStatus = "") {
    putChainIntent(intent, std::vector<Bytes>{data}, storageStatus);
  }

  // The upload document the upload client sends over libp2p for (segment 0, shard shardIndex),
  // signed by the owner when auth.
  json meta(const Bytes& data, std::optional<uint64_t> nonce, int shardIndex = 0) const {
    json d = {{"intent_id", kIntent},
              {"user", checksumOf(kOwnerKey)},
              {"file_root", std::string(64, '1')},
              {"segment_id", 0},
              {"segment_root", std::string(64, '2')},
              {"shard_index", shardIndex},
              {"shard_hash", storage::ShardHash(data)},
              {"shard_size", data.size()}};
    if (!nonce) return d;
    uploadauth::UploadMessage msg;
    msg.IntentID = *uploadauth::ParseIntentID(kIntent);
    msg.ShardHash = *uploadauth::ParseShardHash(storage::ShardHash(data));
    msg.ShardSize = data.size();
    msg.Miner = *parseEthAddress(lowerHexOf(kMinerKey));
    msg.Nonce = *nonce;
    msg.Expiry = static_cast<uint64_t>(unixNow() + 600);
    const uint64_t chain = config::ForChainID(net_.chainId()).evmChainID;
    const auto sig = uploadauth::Sign(chain, key(kOwnerKey), msg);
    d["auth"] = {{"signature", "0x" + hexEncode(BytesView(sig.data(), sig.size()))},
                 {"nonce", *nonce},
                 {"expiry", msg.Expiry}};
    return d;
  }

  testing::FakeNetwork net_;
  TempDir home_;
  std::string data_;
  uint16_t p2pPort_ = 0;
  uint16_t httpPort_ = 0;
};

TEST_F(P2PE2ETest, JsPeerFetchesShardsByteExactAndGetsEachStatus) {
  const ShardStore s = store();
  ASSERT_TRUE(fs::create_directories(s.dir()));
  putChainIntent(kIntent, shardBytes(1));
  putChainIntent(kExpiredIntent, shardBytes(1), "expired");

  struct Stored {
    std::string name;
    Bytes data;
  };
  std::vector<Stored> served = {{"1 byte", shardBytes(1, 5)},
                                {"256 KiB + 1", shardBytes(256 * 1024 + 1, 6)},
                                {"64 MiB", shardBytes(kMaxShard, 7)}};
  for (const auto& sh : served) {
    const std::string root = storage::ShardHash(sh.data);
    ASSERT_TRUE(s.putShard(kIntent, root, sh.data));
    // The legacy copy, filed under its sha-256 digest, is the same file.
    fs::create_hard_link(s.shardPath(kIntent, root), s.legacyShardPath(sha256Hex(sh.data)));
  }
  Bytes corrupt = shardBytes(5000, 8);
  const std::string corruptRoot = storage::ShardHash(corrupt);
  corrupt[4999] ^= 1;
  ASSERT_TRUE(s.putShard(kIntent, corruptRoot, corrupt));
  const Bytes oversize = shardBytes(kMaxShard + 1, 9);
  const std::string oversizeRoot = storage::ShardHash(oversize);
  ASSERT_TRUE(s.putShard(kIntent, oversizeRoot, oversize));
  const Bytes gated = shardBytes(3000, 10);
  ASSERT_TRUE(s.putShard(kExpiredIntent, storage::ShardHash(gated), gated));

  auto miner = startMiner();
  ASSERT_TRUE(miner);
  auto peer = startPeer("shard_peer.mjs");
  ASSERT_TRUE(peer);

  for (const auto& sh : served) {
    const std::string root = storage::ShardHash(sh.data);
    std::string upperRoot = "0x" + root;
    for (size_t i = 2; i < upperRoot.size(); ++i) {
      upperRoot[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperRoot[i])));
    }
    const json requests[] = {
        {{"hash", root}, {"intent", kIntent}},
        {{"hash", upperRoot}, {"intent", kIntent}},
        // No hash and no intent: only the legacy copy under the digest can answer.
        {{"cid", rawCIDForBytes(sh.data)}},
        {{"hash", root}, {"cid", rawCIDForBytes(sh.data)}, {"intent", kIntent}},
    };
    for (const auto& req : requests) {
      const json got = fetch(*peer, req);
      EXPECT_EQ(got["status"], 0) << sh.name << " " << req.dump();
      EXPECT_EQ(got["size"], sh.data.size()) << sh.name << " " << req.dump();
      EXPECT_EQ(got["sha256"], sha256Hex(sh.data)) << sh.name << " " << req.dump();
    }
  }

  // A request of exactly 65,536 bytes is read; one byte more gets no status at all.
  const std::string small = storage::ShardHash(served[0].data);
  json padded = {{"hash", small}, {"intent", kIntent}, {"pad", ""}};
  padded["pad"] = std::string(65536 - padded.dump().size(), 'x');
  ASSERT_EQ(padded.dump().size(), 65536u);
  std::string tooLong = padded.dump() + " ";

  const struct Case {
    std::string name;
    json req;
    int status;
  } cases[] = {
      {"request of 65,536 bytes", {{"rawRequestBytes", framedHex(padded.dump())}}, 0},
      {"request of 65,537 bytes", {{"rawRequestBytes", framedHex(tooLong)}}, -1},
      {"empty JSON object", json::object(), 2},
      {"not JSON", {{"rawRequestBytes", framedHex("hash")}}, 2},
      {"unknown shard", {{"hash", std::string(64, 'd')}, {"intent", kIntent}}, 1},
      // The fetcher checks the bytes itself, so a corrupt file is "not found".
      {"corrupt file", {{"hash", corruptRoot}, {"intent", kIntent}}, 1},
      // The store reads it whole; the server refuses a shard over 64 MiB as a bad request.
      {"shard over 64 MiB", {{"hash", oversizeRoot}, {"intent", kIntent}}, 2},
      {"deal not servable", {{"hash", storage::ShardHash(gated)}, {"intent", kExpiredIntent}}, 1},
      {"cid that is not sha2-256", {{"cid", "bafkqaaa"}}, 1},
  };
  for (const auto& c : cases) {
    const json got = fetch(*peer, c.req);
    EXPECT_EQ(got["status"], c.status) << c.name << "\n" << got.dump();
    if (c.status != 0) {
      EXPECT_EQ(got["size"], 0) << c.name;
    }
  }

  // Twelve shards and the longest request went out whole; no refusal counts.
  const HttpClient http(30s);
  auto metrics =
      http.get(Context(), fmt::format("http://127.0.0.1:{}/metrics", httpPort_), 1 << 20);
  ASSERT_TRUE(metrics.has_value()) << metrics.error().text();
  EXPECT_NE(metrics->body.find("\nkorvel_miner_shards_served_total 13\n"), std::string::npos)
      << metrics->body;

  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(), 0) << miner->err();
}

TEST_F(P2PE2ETest, WithQuicAJsPeerFetchesTheLargestShardOverQuic) {
  const ShardStore s = store();
  ASSERT_TRUE(fs::create_directories(s.dir()));
  putChainIntent(kIntent, shardBytes(1));
  const Bytes shard = shardBytes(kMaxShard, 11);
  const std::string root = storage::ShardHash(shard);
  ASSERT_TRUE(s.putShard(kIntent, root, shard));

  auto miner = startMiner({"-p2p-quic"});
  ASSERT_TRUE(miner);
  EXPECT_NE(miner->err().find("p2p: QUIC listening on /ip4/127.0.0.1/udp/" +
                              std::to_string(p2pPort_) + "/quic-v1"),
            std::string::npos)
      << miner->err();
  auto peer = startPeer("shard_peer.mjs", true);
  ASSERT_TRUE(peer);
  const json got = fetch(*peer, {{"hash", root}, {"intent", kIntent}, {"target", minerQuicAddr()}});
  EXPECT_EQ(got["status"], 0);
  EXPECT_EQ(got["size"], shard.size());
  EXPECT_EQ(got["sha256"], sha256Hex(shard));
  EXPECT_NE(got.value("via", std::string()).find("/quic-v1"), std::string::npos) << got.dump();

  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(), 0) << miner->err();
}

TEST_F(P2PE2ETest, JsPeerUploadsAnAuthorizedShardAndMeetsBusySlotsAndRefusals) {
  const Bytes data = shardBytes(4096 * 3 + 17, 3);
  const std::string root = storage::ShardHash(data);
  const std::string dataHex = hexEncode(data);
  // Shard 1, for the uploads held mid-body: more than a yamux window (256 KiB) of it is sent.
  constexpr size_t kWindow = 256 * 1024;
  const Bytes heldData = shardBytes(kWindow + 4096 + 17, 4);
  const std::string heldHex = hexEncode(heldData);
  putChainIntent(kIntent, {data, heldData});
  auto miner = startMiner();
  ASSERT_TRUE(miner);
  auto peer = startPeer("shard_peer.mjs");
  ASSERT_TRUE(peer);
  uint64_t nonce = 1;

  const json up =
      upload(*peer, {{"meta", meta(data, nonce++)}, {"dataHex", dataHex}, {"final", true}});
  ASSERT_EQ(up["status"], 0) << up.dump() << "\n" << miner->err();
  const json receipt = json::parse(up["answer"].get<std::string>());
  EXPECT_EQ(receipt["shard_hash"], root);
  EXPECT_EQ(receipt["shard_size"], data.size());
  EXPECT_EQ(receipt["miner_address"], lowerHexOf(kMinerKey));
  // ethers, not our own code, says who signed the receipt.
  const std::string payload = legacysign::receiptPayload(uploadtest::receiptFrom(receipt));
  auto signer = askEthers({{"op", "recoverPersonalOfKeccak"},
                           {"payload", "0x" + hexEncode(asBytes(payload))},
                           {"sig", receipt["signature"]}});
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(signer->value("address", ""), checksumOf(kMinerKey)) << signer->dump();
  EXPECT_EQ(fileNamesUnderShards(), std::vector<std::string>{root + ".bin"});
  const json back = fetch(*peer, {{"hash", root}, {"intent", kIntent}});
  EXPECT_EQ(back["status"], 0);
  EXPECT_EQ(back["sha256"], sha256Hex(data));

  // Two authorized uploads that stall mid-body hold this peer's two slots, and a third is then
  // refused as busy (with a slot free, the handler would refuse its wrong bytes). The miner
  // takes an upload's slot before it reads a byte of the body, and a peer gets more than a
  // yamux window (256 KiB) out on a stream only once the miner has read enough to grant more.
  // So each held upload sends a window's worth of body, and the peer says held only once it
  // is out and the miner has said nothing on the stream (see hold in shard_peer.mjs). The peer
  // then holds them 12 s more (the miner waits 15 s for more of a body): past the third upload.
  for (int i = 0; i < 2; ++i) {
    const json held = upload(*peer, {{"meta", meta(heldData, nonce++, 1)},
                                     {"dataHex", heldHex},
                                     {"final", true},
                                     {"holdMs", 12000},
                                     {"sendBytes", kWindow}});
    ASSERT_EQ(held.value("held", false), true) << held.dump() << "\n" << miner->err();
  }
  Bytes wrong = data;
  wrong[0] ^= 1;
  const json third = upload(
      *peer, {{"meta", meta(data, nonce++)}, {"dataHex", hexEncode(wrong)}, {"final", true}});
  ASSERT_EQ(third["status"], 3) << third.dump() << "\n" << miner->err();
  EXPECT_EQ(json::parse(third["answer"].get<std::string>()),
            json({{"error", "miner upload slots are busy; retry shortly"}}));

  // Authorization comes before any slot: with the slots still held, unauthorized uploads
  // hear the authorizer, and no staging or shard file appears (the held ones write what they
  // sent to partial files of their own, "upload-<random>.part").
  const json unauthorized[] = {
      {{"meta", meta(data, std::nullopt)}, {"dataHex", dataHex}, {"final", true}},
      {{"meta", meta(data, std::nullopt)}, {"dataHex", hexEncode(BytesView(data).first(5000))}},
  };
  for (const auto& req : unauthorized) {
    const json got = upload(*peer, req);
    EXPECT_EQ(got["status"], 2) << got.dump();
    EXPECT_EQ(json::parse(got.value("answer", "{}"), nullptr, false),
              json({{"error", "upload auth: upload authorization is missing"}}))
        << got.dump();
  }
  std::vector<std::string> names = fileNamesUnderShards();
  std::erase_if(names, [](const std::string& n) { return n.starts_with("upload-"); });
  EXPECT_EQ(names, std::vector<std::string>{root + ".bin"});

  // Uploads cut by the shutdown take their partial files with them.
  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(), 0) << miner->err();
  EXPECT_EQ(fileNamesUnderShards(), std::vector<std::string>{root + ".bin"});
}

TEST_F(P2PE2ETest, DhtNodeBootstrappedFromTheMinerFindsItAsProviderOfItsMinerKey) {
  auto a = startPeer("kad_peer.mjs");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->addrs().empty());
  std::string bootstrap = a->addrs().front();
  if (bootstrap.find("/p2p/") == std::string::npos) bootstrap += "/p2p/" + a->id();
  auto miner = startMiner({"-p2p-peers", bootstrap});
  ASSERT_TRUE(miner);
  const std::string account = bech32Of(kMinerKey);
  ASSERT_TRUE(miner->waitFor("p2p: announced " + account + " in the DHT", 60s)) << miner->err();

  auto b = startPeer("kad_peer.mjs");
  ASSERT_TRUE(b);
  auto dialed = b->request({{"op", "dial"}, {"addr", minerAddr()}}, kOpTimeout);
  ASSERT_TRUE(dialed) << dialed.error().text();
  EXPECT_EQ((*dialed)["peer"], peerIdOf(kMinerKey));
  // B queries once the miner is in its routing table (identify has run).
  bool routed = false;
  for (int i = 0; i < 200 && !routed; ++i) {
    auto r = b->request({{"op", "routing"}}, 10s);
    routed = r && (*r)["size"].get<int>() > 0;
    if (!routed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(routed) << "the miner never joined B's routing table";
  const std::string cid = p2pnet::MinerKey(account).toString();
  auto found = b->request(
      {{"op", "findprov"}, {"cid", cid}, {"want", peerIdOf(kMinerKey)}, {"timeoutMs", 60000}},
      kOpTimeout);
  ASSERT_TRUE(found) << found.error().text() << "\n" << miner->err();
  std::vector<std::string> addrs;
  for (const auto& p : (*found)["providers"]) {
    if (p["id"] == peerIdOf(kMinerKey)) addrs = p["addrs"].get<std::vector<std::string>>();
  }
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), fmt::format("/ip4/127.0.0.1/tcp/{}", p2pPort_)),
            addrs.end())
      << found->dump();

  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(), 0) << miner->err();
}

TEST_F(P2PE2ETest, UnreachableBootstrapPeerStopsTheStart) {
  const std::string id = peerIdOf(kOwnerKey);
  // A closed loopback port as the one bootstrap peer.
  auto args = minerArgs(freePort(), freePort());
  args.push_back("-p2p-peers");
  args.push_back(fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", freePort(), id));
  MinerProcess q(args, home_.path(), std::string(kMinerKey) + "\n");
  const int rc = q.waitExit(60s);
  EXPECT_GT(rc, 0) << q.err();
  const std::string fatal = "p2p: p2p discovery: bootstrap " + id + ": ";
  bool found = false;
  for (const auto& m : q.logMessages()) found = found || m.starts_with(fatal);
  EXPECT_TRUE(found) << q.err();
  EXPECT_EQ(q.err().find("p2p: serving shards"), std::string::npos) << q.err();
}

TEST_F(P2PE2ETest, SigtermStopsTheMinerPromptlyAndClosesThePeersConnection) {
  const Bytes data = shardBytes(4096, 4);
  const ShardStore s = store();
  ASSERT_TRUE(fs::create_directories(s.dir()));
  ASSERT_TRUE(writeFileAtomic(s.legacyShardPath(sha256Hex(data)), data));
  auto miner = startMiner();
  ASSERT_TRUE(miner);
  auto peer = startPeer("shard_peer.mjs");
  ASSERT_TRUE(peer);
  ASSERT_EQ(fetch(*peer, {{"cid", rawCIDForBytes(data)}})["status"], 0);
  auto connected = [&] {
    auto r = peer->request({{"op", "connections"}}, 10s);
    if (!r) return false;
    const auto peers = (*r)["peers"].get<std::vector<std::string>>();
    return std::find(peers.begin(), peers.end(), peerIdOf(kMinerKey)) != peers.end();
  };
  ASSERT_TRUE(connected());

  const auto start = std::chrono::steady_clock::now();
  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(15s), 0) << miner->err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !connected();
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed) << "the js peer still holds a connection to the stopped miner";
}

}  // namespace
}  // namespace korvel::miner
