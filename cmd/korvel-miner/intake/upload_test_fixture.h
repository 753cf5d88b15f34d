/*
 * Gives the intake tests a running miner and the matching parts of an upload. chainIntent,
 * envelope and document derive their hash and size from the same data, so they agree unless a test
 * alters one of them. A test usually puts the intent into net, then posts the document with
 * request and reads the Reply. startMiner may be called again to change the mode or the chain, and
 * stopServer ends the serving thread before the server goes.
 */
#pragma once
// A miner on a loopback fake network with its HTTP service running on 127.0.0.1, an uploader
// key, and a small Beast client that shows status, headers and body as they came. The client
// lives in upload_test_fixture.cpp, so the tests that include this do not each compile Beast.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/intake/http_service.h"
#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "config/address.h"
#include "crypto/eth_address.h"
#include "legacysign/receipt.h"
#include "testing/fake_network/fake_network.h"
#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "util/base64.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner::uploadtest {

inline constexpr char kMinerKey[] =
    "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";
inline constexpr char kOwnerKey[] =
    "1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr uint64_t kEvmChainId = 262144;
// envelope dereferences the parsed id without a test, so this must stay a form that ParseIntentID
// accepts.
inline const std::string kIntent = "intent_" + std::string(64, 'a');

struct Reply {
  int status = 0;
  // Names keep the case in which the server sent them, and lookups must match it. A repeated
  // header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  // Throws when the body is not JSON, which fails the test that asked for it.
  nlohmann::json json() const;
};

// One request on a fresh connection to 127.0.0.1:port; HEAD answers are read without a body.
Reply request(uint16_t port, std::string_view method, std::string_view target,
              std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {});

// The receipt an upload answered, as its JSON members name it.
inline legacysign::MinerReceipt receiptFrom(const nlohmann::json& j) {
  // A member read with at() must be present, or the call throws. Those read with value() may be
  // absent and then become empty or 0.
  legacysign::MinerReceipt r;
  r.version = j.at("version");
  r.minerAddress = j.at("miner_address");
  r.minerPublicKey = j.at("miner_public_key");
  r.user = j.at("user");
  r.intentId = j.at("intent_id");
  r.fileRoot = j.at("file_root");
  r.segmentId = j.at("segment_id");
  r.segmentRoot = j.at("segment_root");
  r.shardIndex = j.at("shard_index");
  r.shardId = j.at("shard_id");
  r.shardHash = j.at("shard_hash");
  r.shardCid = j.value("shard_cid", "");
  r.shardSize = j.at("shard_size");
  r.sectorCommitment = j.at("sector_commitment");
  r.minerSeal = j.value("miner_seal", "");
  r.expiresAtUnix = j.at("expires_at_unix");
  r.minerEndpoint = j.value("miner_endpoint", "");
  r.signature = j.at("signature");
  r.leafSize = j.value("leaf_size", 0);
  return r;
}

// Counters move just after an answer has left; wait a little for them.
template <class Pred>
bool eventually(Pred pred) {
  // Up to 1000 waits of 2 ms, about two seconds in all. The predicate runs once more after the
  // loop, even when it has already held, so it must be repeatable.
  for (int i = 0; i < 1000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

// Bytes step by 31 modulo 256: with seed 1 they start 1, 32, 63, and index 9 gives 280 - 256 = 24.
// The pattern repeats every 256 bytes, so full 4096-byte leaves of one shard are identical.
// Another seed below 256 changes every byte.
inline Bytes shardBytes(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override { startMiner("enforce", true); }
  void TearDown() override { stopServer(); }

  void startMiner(const std::string& mode, bool withChain) {
    // The running server was built on the miner that is replaced below, so it must end first. The
    // directory and the fake network stay, so stored shards and intents carry over to the new
    // miner.
    stopServer();
    auto tx = TxClient::create(net.gatewayUrl(), kMinerKey, net.chainId(), "wei", 2'000'000);
    ASSERT_TRUE(tx.has_value());
    auto m = Miner::create(net.gatewayUrl(), std::shared_ptr<TxClient>(std::move(*tx)), dir.path());
    ASSERT_TRUE(m.has_value()) << m.error().text();
    miner = std::move(*m);
    miner->setUploadAuthMode(mode);
    miner->setEvmChainID(kEvmChainId);
    if (withChain) miner->setChain(std::make_shared<ChainQueryClient>(net.chainRpcUrl()));
    server = std::make_unique<UploadServer>(*miner, BuildInfo{"1.2.3", "abc", "now"});
    // Port 0 lets the system choose a free port. Listening before the thread starts means that
    // port() is known and a request can connect once startMiner returns.
    auto ok = server->listen("127.0.0.1:0");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    serving = std::jthread([this] { (void)server->serve(); });
  }
  // The order matters: stop ends serve, join waits for the thread to leave it, and only then is
  // the server destroyed. The tests for a server and a joinable thread allow a call before the
  // first start and a second call in a row.
  void stopServer() {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    server.reset();
  }
  uint16_t port() const { return server->port(); }

  static Secp256k1PrivateKey key(const char* hex) { return *Secp256k1PrivateKey::fromHex(hex); }
  static std::string hexAddr(const char* hexKey) {
    return toChecksumAddress(ethAddress(key(hexKey).publicKey()));
  }
  static std::string bech(const char* hexKey) {
    return *config::LegacyAddressToBech32(hexAddr(hexKey));
  }

  // A chain intent of the owner with one assignment of (segment 0, shard 0) to this miner.
  storagepb::Intent chainIntent(const Bytes& data, std::string minerAddr = "") {
    storagepb::Intent in;
    in.set_intent_id(kIntent);
    in.set_user(bech(kOwnerKey));
    auto* a = in.add_assignments();
    a->set_miner_address(minerAddr.empty() ? miner->address() : minerAddr);
    a->set_segment_index(0);
    a->set_shard_index(0);
    a->set_shard_hash(storage::ShardHash(data));
    a->set_shard_size(static_cast<int64_t>(data.size()));
    return in;
  }

  // The defaults make an envelope that fits the document. A test can pass another signer, a size
  // to sign that is not the data's (negative means the real size), or a negative lifetime: at
  // clock second 1000, -1 gives an expiry of 999.
  uploadauth::Envelope envelope(const Bytes& data, uint64_t nonce, const char* signer = kOwnerKey,
                                int64_t lifetime = 600, int64_t size = -1) {
    uploadauth::UploadMessage msg;
    msg.IntentID = *uploadauth::ParseIntentID(kIntent);
    msg.ShardHash = *uploadauth::ParseShardHash(storage::ShardHash(data));
    msg.ShardSize = size < 0 ? data.size() : static_cast<uint64_t>(size);
    msg.Miner = *parseEthAddress(miner->addressHex());
    msg.Nonce = nonce;
    msg.Expiry = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(miner->clock().now().time_since_epoch())
            .count() +
        lifetime);
    const auto sig = uploadauth::Sign(kEvmChainId, key(signer), msg);
    uploadauth::Envelope env;
    env.Signature = "0x" + hexEncode(BytesView(sig.data(), sig.size()));
    env.Nonce = nonce;
    // Copied from the signed message and not computed again, since the clock may have moved on by
    // a second and the signature would no longer fit.
    env.Expiry = msg.Expiry;
    return env;
  }

  // Without an envelope the "auth" member is left out, not set to null. Segment 0 and shard 0
  // match the assignment that chainIntent makes. The result is plain JSON, so tests can erase or
  // replace members before sending it.
  nlohmann::json document(const Bytes& data, std::optional<uploadauth::Envelope> env) {
    nlohmann::json d = {{"intent_id", kIntent},
                        {"user", hexAddr(kOwnerKey)},
                        {"segment_id", 0},
                        {"shard_index", 0},
                        {"shard_hash", storage::ShardHash(data)},
                        {"shard_size", data.size()},
                        {"data_base64", base64Encode(data)}};
    if (env) {
      d["auth"] = {{"signature", env->Signature}, {"nonce", env->Nonce}, {"expiry", env->Expiry}};
    }
    return d;
  }

  // Counts at every depth and by file type alone, so a partial file left behind would be counted
  // too.
  size_t filesUnderShards() const {
    size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(miner->shardDir())) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }

  // Members are destroyed from the last to the first: thread, server, miner, network, directory.
  // Each goes before the things it was built on, so keep this order.
  testdir::TempDir dir;
  testing::FakeNetwork net;
  std::unique_ptr<Miner> miner;
  std::unique_ptr<UploadServer> server;
  std::jthread serving;
};

}  // namespace korvel::miner::uploadtest
