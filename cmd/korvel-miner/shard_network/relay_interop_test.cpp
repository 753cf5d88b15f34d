// The daemon's shard network behind a js-libp2p circuit relay on 127.0.0.1: the reservation,
// the announced relayed address, and a js client that knows only that address fetching and
// uploading shards through the relay.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/shard_network/shard_network.h"
#include "crypto/sha256.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/host/interop/js_peer.h"
#include "util/hex.h"
#include "util/log.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;
using libp2p::interop::JsPeer;
using nlohmann::json;

// The same bytes the js peer makes: byte i = (i * 31 + 7 + (i >> 13)) mod 256.
Bytes pattern(size_t n) {
  Bytes out(n);
  // The cast takes the sum modulo 256. Without the shift the bytes would repeat every 256; with it
  // each 8 KiB block differs from the one before, so byte 0 is 7 and byte 8192 is 8, and a swapped
  // or repeated block changes the digest.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 13));
  return out;
}

class RelayInteropTest : public ::testing::Test {
 protected:
  // The stop request comes first because the closer joins loops that end with the root context.
  // The network is closed before the fixture's fields go away, since its handlers capture this.
  // The closer is empty when the start failed or was never reached.
  void TearDown() override {
    stop_.request_stop();
    if (closer_) closer_();
    client_.reset();
    relay_.reset();
  }

  // A js relay with a fixed key on a fixed port, so it can come back as the same relay.
  void startRelay() {
    auto relay =
        JsPeer::start(json{{"keyHex", hexEncode(relayKey_.marshal())}, {"listen", {relayListen()}}},
                      30s, "relay_peer.mjs");
    ASSERT_TRUE(relay.has_value()) << relay.error().text();
    relay_ = std::move(*relay);
  }
  std::string relayListen() const { return fmt::format("/ip4/127.0.0.1/tcp/{}", relayPort_); }
  std::string relayId() const {
    return libp2p::PeerId::fromPublicKey(relayKey_.publicKey()).toString();
  }
  std::string relayAddr() const { return relayListen() + "/p2p/" + relayId(); }

  // Returns with peer_ and ready_ filled in, because the start makes its first announcement on the
  // calling thread. No bootstrap peers are set, so the relay is the one way in besides the direct
  // address.
  void startNetwork(std::chrono::milliseconds refresh) {
    P2PSettings s;
    s.listen = "/ip4/127.0.0.1/tcp/0";
    s.minerAddr = "korvel1miner";
    s.relays = {relayAddr()};
    s.relayRefreshInterval = refresh;
    // Called again by later refreshes on the network's own loop thread, hence the lock.
    s.onReady = [this](std::string peer, std::vector<std::string> addrs) {
      std::lock_guard lock(mu_);
      peer_ = std::move(peer);
      ready_ = std::move(addrs);
    };
    ShardNetworkHandlers h;
    // Looks the hash up exactly as the request carries it, at request time, so a test may add
    // shards after the network is up.
    h.fetch = [this](const Context&, const p2pnet::ShardRequest& req) -> Result<Bytes> {
      std::lock_guard lock(mu_);
      auto it = store_.find(req.Hash);
      if (it == store_.end()) return fail("no such shard");
      return it->second;
    };
    // Answers with the size and digest of what arrived, so the test can check the body without
    // having it sent back.
    h.upload = [this](const p2pnet::UploadCall& call, std::string_view, p2pnet::UploadBody body,
                      int64_t, bool) -> Result<std::string> {
      std::lock_guard lock(mu_);
      uploader_ = p2pnet::UploadPeer(call);
      return json{{"received", body.bytes.size()}, {"sha256", hexEncode(sha256(body.bytes.view()))}}
          .dump();
    };
    h.authorize = [](const Context&, std::string_view meta, int64_t, int64_t,
                     bool) -> Result<void> {
      // A plain text search for the quoted word, so the value is refused under whichever key it
      // stands.
      if (meta.find("\"stranger\"") != std::string_view::npos) return fail("not authorized");
      return {};
    };
    auto closer = startShardNetwork(Context(stop_.get_token()), std::move(h), s);
    ASSERT_TRUE(closer.has_value()) << closer.error().text();
    closer_ = *closer;
  }

  // Needs peer_, so it is meaningful only after startNetwork.
  std::string relayedAddr() const {
    std::lock_guard lock(mu_);
    return relayAddr() + "/p2p-circuit/p2p/" + peer_;
  }
  std::vector<std::string> announced() const {
    std::lock_guard lock(mu_);
    return ready_;
  }

  // Made once per fixture, so the relay's id and address are known before the relay runs and stay
  // the same when it starts late.
  libp2p::PrivateKey relayKey_ = *libp2p::PrivateKey::generateEd25519();
  uint16_t relayPort_ = e2e::freePort();
  std::stop_source stop_;
  std::function<void()> closer_;
  std::unique_ptr<JsPeer> relay_;
  std::unique_ptr<JsPeer> client_;
  // The handlers, onReady and the getters take it around the four fields below; mutable because
  // the getters are const.
  mutable std::mutex mu_;
  std::string peer_;
  std::vector<std::string> ready_;
  std::map<std::string, Bytes> store_;
  std::string uploader_;
};

// The relay is started before the network, so the very first announcement can already carry the
// relayed address.
TEST_F(RelayInteropTest, AJsClientFetchesAndUploadsThroughTheRelay) {
  LogCapture log;
  startRelay();
  startNetwork(60s);
  const std::string relayed = relayedAddr();
  // The direct address, then the relayed one in its long form (a short list keeps its order).
  const auto first = announced();
  // One direct address for the single loopback listener and one for the single relay. The captured
  // log is printed on failure because a failed reservation is reported there.
  ASSERT_EQ(first.size(), 2u) << fmt::format("{}", fmt::join(log.messages(), "\n"));
  EXPECT_EQ(first[1], relayed);
  EXPECT_TRUE(log.contains("p2p: serving shards as peer " + peer_ + ", announcing [" + first[0] +
                           " " + relayed + "]"));
  // Asks the relay for its own view, so the reservation is proved from the other side and not just
  // by the announcement.
  auto reservations = relay_->request({{"op", "reservations"}}, 10s);
  ASSERT_TRUE(reservations.has_value()) << reservations.error().text();
  EXPECT_EQ((*reservations)["peers"], json::array({peer_}));

  auto client = JsPeer::start(json{{"listen", {"/ip4/127.0.0.1/tcp/0"}}, {"circuit", true}}, 30s,
                              "shard_peer.mjs");
  ASSERT_TRUE(client.has_value()) << client.error().text();
  client_ = std::move(*client);

  const Bytes shard = pattern(p2pnet::kMaxShardSize);
  const std::string hash = storage::ShardHash(shard);
  {
    std::lock_guard lock(mu_);
    store_[hash] = shard;
  }
  // The time is printed for information; what fails a slow transfer is the 180 s limit of the
  // request.
  const auto started = std::chrono::steady_clock::now();
  auto fetched = client_->request({{"op", "fetch"}, {"target", relayed}, {"hash", hash}}, 180s);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text();
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("relayed fetch of %zu bytes: %.2f s\n", shard.size(),
              std::chrono::duration<double>(took).count());
  EXPECT_EQ((*fetched)["status"], 0);
  EXPECT_EQ((*fetched)["size"], shard.size());
  EXPECT_EQ((*fetched)["sha256"], hexEncode(sha256(shard)));
  // The digest alone would also match over a direct connection; this shows that the bytes
  // travelled through the circuit.
  EXPECT_NE((*fetched)["via"].get<std::string>().find("/p2p-circuit"), std::string::npos)
      << (*fetched)["via"];

  // 3,145,733 bytes, an odd length, so the body cannot end on the edge of a power-of-two block.
  const size_t size = 3 * 1024 * 1024 + 5;
  auto uploaded = client_->request({{"op", "upload"},
                                    {"target", relayed},
                                    {"meta", {{"intent_id", "i-1"}, {"user", "owner"}}},
                                    {"size", size},
                                    {"final", true}},
                                   120s);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().text();
  EXPECT_EQ((*uploaded)["status"], 0);
  // The js peer is told just the size and makes the body itself, so this holds as long as both
  // sides use the same pattern formula.
  EXPECT_EQ(json::parse((*uploaded)["answer"].get<std::string>())["sha256"],
            hexEncode(sha256(pattern(size))));
  EXPECT_NE((*uploaded)["via"].get<std::string>().find("/p2p-circuit"), std::string::npos);
  {
    std::lock_guard lock(mu_);
    // The handler must see the client's own id and not the relay's, although the relay carried the
    // connection.
    EXPECT_EQ(uploader_, client_->id());
  }
  auto refused = client_->request(
      {{"op", "upload"}, {"target", relayed}, {"meta", {{"user", "stranger"}}}, {"dataHex", "01"}},
      60s);
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  // The js request itself succeeds; the refusal is told by the status, 2 here against 0 for the
  // accepted upload.
  EXPECT_EQ((*refused)["status"], 2);
}

// A relay that cannot be reached must not fail the start: the network comes up with its direct
// address, and a later refresh adds the relayed one.
TEST_F(RelayInteropTest, ARelayDownAtStartIsAnnouncedOnceItComesBack) {
  LogCapture log;
  // The short interval leaves room for several refreshes within the 10 s wait below.
  startNetwork(1s);
  EXPECT_TRUE(log.contains("p2p: relay " + relayId() + " unavailable: reserve on relay " +
                           relayId() + ": "));
  for (const auto& a : announced()) EXPECT_EQ(a.find("/p2p-circuit"), std::string::npos) << a;

  startRelay();
  // Can be computed before it is announced, since it is made of the relay's fixed key and port and
  // the miner's peer id.
  const std::string relayed = relayedAddr();
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool seen = false;
  // Polls, because the refresh runs on another thread and gives the test no signal of its own.
  while (!seen && std::chrono::steady_clock::now() < until) {
    const auto addrs = announced();
    seen = std::find(addrs.begin(), addrs.end(), relayed) != addrs.end();
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << "the relayed address was not announced after the relay came back";
}

}  // namespace
}  // namespace korvel::miner
