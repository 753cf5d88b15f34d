// The shard fetch and upload servers against a js-libp2p reader and uploader over TCP + Noise
// + yamux on 127.0.0.1, and over QUIC on a host built as the daemon builds it.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "crypto/sha256.h"
#include "libp2p/host/interop/js_peer.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/varint.h"
#include "p2pnet/host.h"
#include "p2pnet/shard_cid.h"
#include "p2pnet/shard_server.h"
#include "p2pnet/upload_server.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {
namespace {

using namespace std::chrono_literals;
using libp2p::interop::JsPeer;
using nlohmann::json;

// The same bytes the js peer makes: byte i = (i * 31 + 7 + (i >> 13)) mod 256.
Bytes pattern(size_t n) {
  Bytes out(n);
  // Byte 0 is 7, byte 1 is 38 and byte 8192 is 8. Without the shifted term the pattern would
  // repeat every 256 bytes; with it neighbouring 8 KiB blocks differ, so swapping them changes the
  // hash.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 13));
  return out;
}

// Runs one host with both shard servers in this process and a js peer beside it. A test puts
// shards into store_ and sends the js peer a command through ask(); the peer dials the host, and
// the handlers answer from store_ or record what they saw. The handlers run while the test thread
// waits in ask(), so whatever both sides touch is guarded by mu_.
class ShardInteropTest : public ::testing::Test {
 protected:
  virtual bool quic() const { return false; }

  void SetUp() override {
    if (quic()) {
      // The order matters: target() takes the second address as the QUIC one. Port 0 lets the
      // system choose a free port.
      const std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0",
                                               "/ip4/127.0.0.1/udp/0/quic-v1"};
      auto host = NewHost(io_.executor(), "", listen, std::nullopt, false, false, true);
      ASSERT_TRUE(host.has_value()) << host.error().text();
      host_ = *host;
    } else {
      libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
      cfg.listenAddrs = {*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
      host_ = *libp2p::Host::create(io_.executor(), cfg);
      // The host must be listening before target() can read the port it was given.
      ASSERT_TRUE(libp2p::runSync(io_.executor(), host_->listen()).has_value());
    }
    shards_ =
        *NewShardServer(host_, [this](const Context&, const ShardRequest& req) -> Result<Bytes> {
          std::string key = req.Hash;
          // A request without a hash is looked up by the hash inside its CID. A CID that yields
          // none leaves the key empty, which ends as "no such shard".
          if (key.empty()) key = HashFromCID(req.Cid).value_or("");
          std::lock_guard lock(mu_);
          auto it = store_.find(key);
          if (it == store_.end()) return fail("no such shard");
          return it->second;
        });
    uploads_ =
        *NewShardUploadServer(host_,
                              [this](const UploadCall& call, std::string_view meta, UploadBody body,
                                     int64_t, bool final) -> Result<std::string> {
                                std::lock_guard lock(mu_);
                                // Metadata and peer are recorded before the final check, so they
                                // are also set for a call that this handler then refuses.
                                lastMeta_ = meta;
                                lastPeer_ = UploadPeer(call);
                                if (!final) return fail("chunk without final");
                                return json{{"received", body.bytes.size()},
                                            {"sha256", hexEncode(sha256(body.bytes.view()))}}
                                    .dump();
                              });
    uploads_->SetAuthorizer(
        [](const Context&, std::string_view meta, int64_t, int64_t, bool) -> Result<void> {
          // Looks for the quoted word in the raw JSON text, which is enough to tell the one
          // refused user from the others.
          if (meta.find("\"stranger\"") != std::string_view::npos)
            return fail("not authorized <x>");
          return {};
        });
    auto peer = JsPeer::start(json{{"listen", {"/ip4/127.0.0.1/tcp/0"}}, {"quic", quic()}}, 30s,
                              "shard_peer.mjs");
    ASSERT_TRUE(peer.has_value()) << peer.error().text();
    js_ = std::move(*peer);
  }
  void TearDown() override {
    // The js peer goes first so that no new request arrives, then the servers, whose handlers use
    // this fixture, then the host. The null checks cover a SetUp that stopped halfway, after which
    // TearDown still runs.
    js_.reset();
    if (uploads_) uploads_->Close();
    if (shards_) shards_->Close();
    if (host_) libp2p::runSync(io_.executor(), host_->close());
  }
  // The QUIC address when the host has one: the js peer then reaches it only by QUIC.
  std::string target() const {
    const auto addrs = host_->listenAddrs();
    return libp2p::withPeerId(addrs.at(quic() ? 1 : 0), host_->id()).toString();
  }
  std::string add(Bytes shard) {
    // The hash must be taken before the shard is moved into the map.
    std::string root = storage::ShardHash(shard);
    std::lock_guard lock(mu_);
    store_[root] = std::move(shard);
    return root;
  }
  json ask(json req) {
    req["target"] = target();
    auto r = js_->request(req, 120s);
    // A failed request is reported here and gives an empty object, so the caller's field checks
    // fail as well instead of crashing.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(json::object());
  }

  // Declared first and so destroyed last: the host and servers below run on these threads.
  libp2p::IoThreads io_{2};
  std::shared_ptr<libp2p::Host> host_;
  std::shared_ptr<ShardServer> shards_;
  std::shared_ptr<ShardUploadServer> uploads_;
  std::unique_ptr<JsPeer> js_;
  std::mutex mu_;
  std::map<std::string, Bytes> store_;
  std::string lastMeta_;
  std::string lastPeer_;
};

TEST_F(ShardInteropTest, JsFetchesShards) {
  // Past the first window, past the largest window, and the largest shard.
  for (size_t size :
       {size_t{1}, size_t{256 * 1024 + 1}, size_t{16 * 1024 * 1024 + 1}, size_t{kMaxShardSize}}) {
    SCOPED_TRACE(size);
    const Bytes shard = pattern(size);
    json r = ask({{"op", "fetch"}, {"hash", add(shard)}});
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["size"], size);
    EXPECT_EQ(r["sha256"], hexEncode(sha256(shard)));
  }
  const Bytes legacy = pattern(5000);
  const std::string cid = libp2p::Cid::rawSha256(legacy).toString();
  {
    std::lock_guard lock(mu_);
    // This shard is stored under the hash taken from its CID rather than the ShardHash that add()
    // uses, so only the CID lookup in the handler can find it.
    store_[*HashFromCID(cid)] = legacy;
  }
  EXPECT_EQ(ask({{"op", "fetch"}, {"cid", cid}})["size"], 5000);
  // This shard was never added, so the handler's failure comes back as status 1.
  EXPECT_EQ(ask({{"op", "fetch"}, {"hash", storage::ShardHash(pattern(9))}})["status"], 1);
  // The length byte 2 is followed by an empty JSON object: well framed, but naming neither hash
  // nor CID, which gives status 2 rather than 1.
  EXPECT_EQ(ask({{"op", "fetch"}, {"rawRequestBytes", "027b7d"}})["status"], 2);  // {}

  // One byte more than kMaxMessageSize allows. The server sends no status for it, which the js
  // peer reports as -1 with size 0.
  Bytes over = libp2p::encodeUvarint(65'537);
  over.resize(over.size() + 65'537, ' ');
  json none = ask({{"op", "fetch"}, {"rawRequestBytes", hexEncode(over)}});
  EXPECT_EQ(none["status"], -1);
  EXPECT_EQ(none["size"], 0);
}

TEST_F(ShardInteropTest, JsUploadsShards) {
  const json meta = {{"intent_id", "i-1"}, {"shard_index", 3}, {"user", "a<b"}};
  json r = ask({{"op", "upload"}, {"meta", meta}, {"size", 3 * 1024 * 1024 + 5}, {"final", true}});
  EXPECT_EQ(r["status"], 0);
  // The js peer was told only the size and made the bytes itself, so equal hashes mean that the
  // upload arrived complete and in order.
  const Bytes sent = pattern(3 * 1024 * 1024 + 5);
  EXPECT_EQ(json::parse(r["answer"].get<std::string>())["sha256"], hexEncode(sha256(sent)));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(json::parse(lastMeta_), meta);
    EXPECT_EQ(lastPeer_, js_->id());
  }

  // This upload is not final either, so the handler would have said "chunk without final". The
  // other text shows that the authorizer's refusal comes first.
  json refused = ask({{"op", "upload"}, {"meta", {{"user", "stranger"}}}, {"dataHex", "0102"}});
  EXPECT_EQ(refused["status"], 2);
  EXPECT_EQ(json::parse(refused["answer"].get<std::string>()),
            json({{"error", "not authorized <x>"}}));

  // The authorizer accepts this user, so the handler's own error is returned. Both refusals carry
  // status 2 and differ only in their text.
  json handlerError = ask({{"op", "upload"}, {"meta", meta}, {"dataHex", "0102"}});
  EXPECT_EQ(handlerError["status"], 2);
  EXPECT_EQ(handlerError["answer"], R"({"error":"chunk without final"})");
}

class ShardInteropQuicTest : public ShardInteropTest {
 protected:
  // SetUp() and target() read this after construction, when the override is already in effect.
  bool quic() const override { return true; }
};

TEST_F(ShardInteropQuicTest, JsFetchesTheLargestShardOverQuic) {
  ASSERT_TRUE(target().find("/quic-v1/") != std::string::npos) << target();
  for (size_t size : {size_t{1}, size_t{kMaxShardSize}}) {
    SCOPED_TRACE(size);
    const Bytes shard = pattern(size);
    json r = ask({{"op", "fetch"}, {"hash", add(shard)}});
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["size"], size);
    EXPECT_EQ(r["sha256"], hexEncode(sha256(shard)));
    // The peer reports the address it connected through, which rules out that the shard travelled
    // over TCP.
    EXPECT_NE(r.value("via", std::string()).find("/quic-v1"), std::string::npos) << r.dump();
  }
  json up = ask({{"op", "upload"},
                 {"meta", {{"intent_id", "i-q"}}},
                 {"size", 1024 * 1024 + 3},
                 {"final", true}});
  EXPECT_EQ(up["status"], 0);
}

}  // namespace
}  // namespace korvel::p2pnet
