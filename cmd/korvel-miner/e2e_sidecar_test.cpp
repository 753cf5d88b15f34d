// End-to-end upload sidecar: the real program in "upload-sidecar" mode on 127.0.0.1, in front
// of the real program as a miner with its shard network on loopback, both against the loopback
// fake gateway; a js-libp2p relay for the relayed route; ethers for the receipt's signer.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/intake/ethers_check.h"
#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "config/network_preset.h"
#include "legacysign/receipt.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/host/interop/js_peer.h"
#include "libp2p/host/silent_test_listener.h"
#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "util/base64.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace e2e_sidecar_test {

namespace fs = std::filesystem;
namespace pb = storage::v1;
using namespace std::chrono_literals;
using e2e::bech32Of;
using e2e::checksumOf;
using e2e::freePort;
using e2e::key;
using e2e::kvl;
using e2e::MinerProcess;
using e2e::TempDir;
using e2e::unixNow;
using libp2p::interop::JsPeer;
using nlohmann::json;
using uploadtest::kIntent;
using uploadtest::kOwnerKey;

// The two keys stand for two miners. Most tests use only this one; the mismatch test runs a miner
// on kOtherKey while the plan names the address of this key.
constexpr char kMinerKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr char kOtherKey[] = "2222222222222222222222222222222222222222222222222222222222222222";
// Sent bare by post(), but handed to the sidecar with spaces around it, so requests succeed only
// if the sidecar trims its setting.
constexpr char kToken[] = "sidecar-e2e-token";

// The libp2p identity comes from the same secp256k1 key as the chain address, so a test can work
// out a miner's peer id from its key alone.
std::string peerIdOf(const char* hexKey) {
  return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::fromSecp256k1(key(hexKey)).publicKey())
      .toString();
}

// One miner program on fresh loopback ports with its own home and data directory.
struct RunningMiner {
  // Declared before process so that it is destroyed after it: the program is killed before its
  // data directory is removed. The pointers also let the struct be moved out of startMiner, since
  // neither type can be copied.
  std::unique_ptr<TempDir> home;
  std::unique_ptr<MinerProcess> process;
  uint16_t p2pPort = 0;
  // The addresses between the brackets of the miner's serving line, in the order logged.
  std::vector<std::string> announced;
};

// Fixture for a sidecar between a local client and a miner. The fake network plays both chain and
// gateway: assignTo tells the chain who should hold data_, publishPlan tells the sidecar how to
// reach that miner, and request builds the upload the owner signed. The three must agree on the
// shard and the intent, which is why they all derive them from data_ and kIntent. Miners start
// before the plan is published, because the plan needs their ports or relay addresses.
class SidecarE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.addAccount(bech32Of(kMinerKey), 11, 0, kvl(50));
    net_.addAccount(bech32Of(kOtherKey), 12, 0, kvl(50));
    net_.setMiningParamsJson(
        R"({"min_miner_stake":"1000000000000000000000","min_miner_capacity_bytes":1000,)"
        R"("reward_capacity_bytes_per_kvl":1000})");
    // 12299 bytes: 11 more than three times 4096, so the length is not a multiple of that block
    // size.
    data_ = uploadtest::shardBytes(3 * 4096 + 11, 9);
  }

  // Starts a miner and returns once its shard network is up, with the addresses it announces. A
  // port from freePort can be taken by another process before the miner binds it, so that one
  // failure is retried, three attempts in all, each with new ports and a new home. Any other
  // failure is reported at once with the miner's log and gives nullopt. extra goes after the
  // standard arguments.
  std::optional<RunningMiner> startMiner(const char* hexKey, std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      RunningMiner m;
      m.home = std::make_unique<TempDir>();
      m.p2pPort = freePort();
      const uint16_t http = freePort();
      // clang-format off
      std::vector<std::string> args = {
          "-gateway", net_.gatewayUrl(), "-chain-rpc", net_.chainRpcUrl(), "-key-stdin",
          "-data", m.home->path() + "/data", "-addr", fmt::format("127.0.0.1:{}", http),
          "-endpoint", fmt::format("http://miner.example.net:{}", http),
          "-min-free-disk", "0", "-disk-reserve", "0", "-stake", "1000000000000000000000",
          "-prove-interval", "1m", "-repair=false", "-claim=false",
          "-capacity-scale-interval", "0",
          "-p2p-listen", fmt::format("/ip4/127.0.0.1/tcp/{}", m.p2pPort)};
      // clang-format on
      args.insert(args.end(), extra.begin(), extra.end());
      m.process = std::make_unique<MinerProcess>(args, m.home->path(), std::string(hexKey) + "\n");
      // The expected peer id is part of the prefix, so a miner that came up under another identity
      // is not accepted.
      const std::string serving =
          "p2p: serving shards as peer " + peerIdOf(hexKey) + ", announcing [";
      const auto until = std::chrono::steady_clock::now() + 60s;
      std::string line;
      // Ends when the serving line is there, when the miner logs a p2p host error, or after 60 s.
      // Stopping on the error saves the full wait when the port was taken.
      while (line.empty() && std::chrono::steady_clock::now() < until) {
        for (const auto& l : m.process->logMessages()) {
          // The closing bracket shows that the line has arrived whole; a partly read one would
          // lose addresses.
          if (l.starts_with(serving) && l.ends_with("]")) line = l;
        }
        if (m.process->err().find("p2p: p2p host: ") != std::string::npos) break;
        if (line.empty()) std::this_thread::sleep_for(50ms);
      }
      if (line.empty() && m.process->err().find("address already in use") != std::string::npos) {
        // Leaving this iteration destroys m, which kills the failed miner and removes its
        // directory before the next attempt.
        continue;
      }
      if (line.empty()) {
        ADD_FAILURE() << "the miner's shard network did not come up:\n" << m.process->err();
        return std::nullopt;
      }
      // Cuts off the prefix and the closing bracket, leaving the addresses separated by spaces.
      std::string list = line.substr(serving.size(), line.size() - serving.size() - 1);
      // For "a b" the first pass takes "a" and moves to 2, the second takes "b" and moves to 4,
      // past the size of 3. An empty list runs one pass and adds nothing, because of the end > at
      // check.
      for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(' ', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) m.announced.push_back(list.substr(at, end - at));
        at = end + 1;
      }
      return m;
    }
    ADD_FAILURE() << "no free loopback port for the miner";
    return std::nullopt;
  }

  // A js relay, and the miner holding kMinerKey with a reservation on it.
  struct RelayedMiner {
    // First in the struct, so destroyed last: the miner that depends on the relay goes before it.
    std::unique_ptr<JsPeer> relay;
    std::string relayAddr;
    std::string circuit;  // the miner's relayed address
    std::optional<RunningMiner> miner;
  };
  // Starts the relay, then the miner pointed at it, and checks that the miner announces its
  // address through the relay. The order is fixed, because the miner needs the relay's full
  // address on its command line. Any step that fails is reported and gives nullopt.
  std::optional<RelayedMiner> startRelayedMiner() {
    auto relayKey = libp2p::PrivateKey::generateEd25519();
    EXPECT_TRUE(relayKey);
    if (!relayKey) return std::nullopt;
    const std::string relayListen = fmt::format("/ip4/127.0.0.1/tcp/{}", freePort());
    // The relay gets its key from here, so its peer id is known without asking it and relayAddr
    // can be put together below.
    auto relay =
        JsPeer::start(json{{"keyHex", hexEncode(relayKey->marshal())}, {"listen", {relayListen}}},
                      30s, "relay_peer.mjs");
    if (!relay) {
      ADD_FAILURE() << relay.error().text();
      return std::nullopt;
    }
    RelayedMiner m;
    m.relay = *std::move(relay);
    m.relayAddr =
        relayListen + "/p2p/" + libp2p::PeerId::fromPublicKey(relayKey->publicKey()).toString();
    m.miner = startMiner(kMinerKey, {"-upload-auth", "enforce", "-p2p-relay", m.relayAddr});
    if (!m.miner) return std::nullopt;
    // Relay address, then the circuit marker, then the miner's own peer id: dialling it reaches
    // the miner through the relay.
    m.circuit = m.relayAddr + "/p2p-circuit/p2p/" + peerIdOf(kMinerKey);
    const auto& announced = m.miner->announced;
    // Checked here so that a missing reservation shows up as such, with the miner's log, and not
    // later as an upload without a route.
    if (std::find(announced.begin(), announced.end(), m.circuit) == announced.end()) {
      ADD_FAILURE() << "the miner does not announce " << m.circuit << "\n"
                    << m.miner->process->err();
      return std::nullopt;
    }
    return m;
  }

  // The sidecar on 127.0.0.1 with a port of its own choosing, read from its listening line.
  std::unique_ptr<MinerProcess> startSidecar(uint16_t& port,
                                             std::vector<std::string> env = {
                                                 std::string("KORVEL_UPLOAD_SIDECAR_TOKEN=  ") +
                                                 kToken + " "}) {
    // Port 0 lets the system choose a free port, so no retry is needed as in startMiner. The empty
    // strings are standard input and private key: the sidecar is given neither.
    auto p = std::make_unique<MinerProcess>(
        std::vector<std::string>{"upload-sidecar", "-gateway", net_.gatewayUrl(), "-http-listen",
                                 "127.0.0.1:0"},
        home_.path(), "", "", env);
    const std::string listening = "upload-sidecar listening on 127.0.0.1:";
    if (!p->waitFor(listening, 60s)) {
      ADD_FAILURE() << "the sidecar did not start:\n" << p->err();
      return nullptr;
    }
    // The number follows directly after the prefix, and stoi stops at the first character that is
    // not a digit. port is left alone when no line matches.
    for (const auto& l : p->logMessages()) {
      if (l.starts_with(listening))
        port = static_cast<uint16_t>(std::stoi(l.substr(listening.size())));
    }
    return p;
  }

  // The chain's intent: (segment 0, shard 0) of data_ assigned to the miner holding hexKey.
  void assignTo(const char* hexKey) {
    // The user is the address of kOwnerKey, the key that signs the envelopes in request(), so
    // owner and signer are the same account.
    pb::Intent in;
    in.set_intent_id(kIntent);
    in.set_user(bech32Of(kOwnerKey));
    auto* a = in.add_assignments();
    a->set_miner_address(bech32Of(hexKey));
    a->set_segment_index(0);
    a->set_shard_index(0);
    a->set_shard_hash(storage::ShardHash(data_));
    a->set_shard_size(static_cast<int64_t>(data_.size()));
    net_.setIntent(in);
  }

  // The gateway's plan: the shard assigned to minerEvmKey's address, reached as peer peerKey.
  void publishPlan(const char* minerEvmKey, const char* peerKey, json routes) {
    // The miner's address and its peer id come from separate keys so that a test can make them
    // disagree. The plan repeats the hash and size of data_, which request() sends too.
    json shard = {{"segment_id", 0},
                  {"segment_root", std::string(64, '2')},
                  {"shard_index", 0},
                  {"shard_hash", storage::ShardHash(data_)},
                  {"shard_size", data_.size()},
                  {"miner", bech32Of(minerEvmKey)},
                  {"miner_evm", checksumOf(minerEvmKey)},
                  {"peer_id", peerIdOf(peerKey)},
                  {"auth_ready", true}};
    // Lays the route fields of the test (public_addrs, local_addrs or relay_addrs) over the common
    // ones; a key present in both takes the test's value. Without a "shard" entry the plan names
    // no address for the miner.
    shard.update(routes.value("shard", json::object()));
    json plan = {{"intent_id", kIntent},
                 {"user", checksumOf(kOwnerKey)},
                 {"file_root", std::string(64, '1')},
                 {"chain_id", evmChain()},
                 {"auth", {{"verifying_contract", uploadauth::kVerifyingContractText}}},
                 {"relays", routes.value("relays", json::array())},
                 {"shards", {shard}}};
    net_.setUploadPlan(kIntent, plan.dump());
  }

  // The plan and the signature both take the chain id from here. It is part of the signed data, so
  // two different values would make the signature fail to verify.
  uint64_t evmChain() const { return config::ForChainID(net_.chainId()).evmChainID; }

  // The request a local application sends, with an envelope the owner signed for minerKey.
  std::string request(uint64_t nonce, const char* minerKey = kMinerKey) const {
    // The signed fields are hash, size, miner, nonce and expiry besides the intent. The JSON
    // repeats them all but the miner, so a value changed in one place must be changed in the
    // other. The envelope holds for ten minutes, and each request within a test uses a new nonce.
    // The hash goes out with a 0x prefix here, while the plan carries it bare.
    uploadauth::UploadMessage m;
    m.IntentID = *uploadauth::ParseIntentID(kIntent);
    m.ShardHash = *uploadauth::ParseShardHash(storage::ShardHash(data_));
    m.ShardSize = data_.size();
    m.Miner = *parseEthAddress(checksumOf(minerKey));
    m.Nonce = nonce;
    m.Expiry = static_cast<uint64_t>(unixNow() + 600);
    const auto sig = uploadauth::Sign(evmChain(), key(kOwnerKey), m);
    return json{{"intent_id", kIntent},
                {"segment_id", 0},
                {"shard_index", 0},
                {"shard_hash", "0x" + storage::ShardHash(data_)},
                {"shard_size", data_.size()},
                {"data_base64", base64Encode(data_)},
                {"auth",
                 {{"signature", "0x" + hexEncode(BytesView(sig.data(), sig.size()))},
                  {"nonce", std::to_string(nonce)},
                  {"expiry", m.Expiry}}}}
        .dump();
  }

  // Passing another token is how a test plays an unauthorised client; the body stays valid, so
  // only the token can cause the refusal.
  uploadtest::Reply post(uint16_t port, const std::string& body,
                         const std::string& token = kToken) {
    return uploadtest::request(port, "POST", "/v1/upload", body,
                               {{"Authorization", "Bearer " + token}});
  }

  // Zero here shows that a request was turned away before the sidecar asked the gateway for
  // anything.
  size_t planReads() const {
    return net_.countRequests(testing::Face::Gateway, "GET", "/upload/plan");
  }

  // Looks at the miner's disk instead of its answers. A directory that does not exist yet counts
  // as zero, as iterating over it would throw.
  static size_t shardFiles(const RunningMiner& m) {
    size_t n = 0;
    const std::string dir = m.home->path() + "/data/shards";
    if (!fs::exists(dir)) return 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  // Declared first and so destroyed last. The programs that talk to it are locals of the tests and
  // are gone by then.
  testing::FakeNetwork net_;
  TempDir home_;
  Bytes data_;
};

// Goes through the direct route in three steps: a refused token, a good upload, and an upload
// after the miner has stopped. The miner enforces upload authorisation, so the good upload also
// shows that it accepts the owner's envelope.
TEST_F(SidecarE2ETest, PushesAPreSignedShardToTheMinerOverLibp2p) {
  assignTo(kMinerKey);
  auto miner = startMiner(kMinerKey, {"-upload-auth", "enforce"});
  ASSERT_TRUE(miner);
  publishPlan(
      kMinerKey, kMinerKey,
      {{"shard", {{"public_addrs", {fmt::format("/ip4/127.0.0.1/tcp/{}", miner->p2pPort)}}}}});
  uint16_t port = 0;
  auto sidecar = startSidecar(port);
  ASSERT_TRUE(sidecar);

  // A wrong token: neither the gateway nor the miner hears of it.
  const auto refused = post(port, request(1), "not-the-token");
  // The request itself is valid, so the 401 can only come from the token.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body), json({{"error", "unauthorized"}, {"code", "unauthorized"}}));
  EXPECT_EQ(planReads(), 0u);
  EXPECT_EQ(shardFiles(*miner), 0u);

  const auto r = post(port, request(2));
  ASSERT_EQ(r.status, 200) << r.body << "\n" << sidecar->err() << "\n" << miner->process->err();
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["path"], "p2p-direct");
  // The payload is rebuilt from the receipt's own fields and the signer recovered from it, so a
  // changed field would give another address than the miner's.
  const json receipt = answer["receipt"];
  EXPECT_EQ(receipt["shard_hash"], storage::ShardHash(data_));
  EXPECT_EQ(receipt["intent_id"], kIntent);
  // ethers, not our own code, says who signed the receipt.
  const std::string payload = legacysign::receiptPayload(uploadtest::receiptFrom(receipt));
  auto signer = askEthers({{"op", "recoverPersonalOfKeccak"},
                           {"payload", "0x" + hexEncode(asBytes(payload))},
                           {"sig", receipt["signature"]}});
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(signer->value("address", ""), checksumOf(kMinerKey)) << signer->dump();
  EXPECT_EQ(shardFiles(*miner), 1u);
  // Waits a little because the log line may arrive after the HTTP answer.
  EXPECT_TRUE(
      sidecar->waitFor("upload-sidecar: shard 0/0 intent=" + kIntent + " path=p2p-direct", 5s));

  // With the miner gone there is no route, and the gateway is never asked to take the shard.
  miner->process->signal(SIGTERM);
  // The exit has to be complete before the next request; a miner still shutting down might take
  // the shard.
  EXPECT_EQ(miner->process->waitExit(), 0);
  const auto gone = post(port, request(3));
  EXPECT_EQ(gone.status, 503) << gone.body;
  EXPECT_EQ(json::parse(gone.body).value("code", ""), "no_p2p_route") << gone.body;
  // Counts uploads over the whole test, so it also covers the successful one: that shard did not
  // pass through the gateway either.
  EXPECT_EQ(net_.countRequests(testing::Face::Gateway, "POST", "/upload"), 0u);

  sidecar->signal(SIGTERM);
  EXPECT_EQ(sidecar->waitExit(), 0) << sidecar->err();
}

// The plan pairs the address of kMinerKey with the peer id of kOtherKey. The connection succeeds,
// since the peer really holds that identity, and the shard is stored; only the comparison of the
// receipt's signer with the planned address can fail.
TEST_F(SidecarE2ETest, AReceiptSignedWithAnotherKeyIsAMismatch) {
  // The miner behind the planned peer holds another key than the plan's miner address.
  assignTo(kOtherKey);
  // Authorisation is off because request() makes the envelope out to the address of kMinerKey,
  // which is not this miner's.
  auto miner = startMiner(kOtherKey, {"-upload-auth", "off"});
  ASSERT_TRUE(miner);
  publishPlan(
      kMinerKey, kOtherKey,
      {{"shard", {{"public_addrs", {fmt::format("/ip4/127.0.0.1/tcp/{}", miner->p2pPort)}}}}});
  uint16_t port = 0;
  auto sidecar = startSidecar(port);
  ASSERT_TRUE(sidecar);
  const auto r = post(port, request(1));
  // 502 and not 503: a route was found and the miner answered, but its receipt was not accepted.
  EXPECT_EQ(r.status, 502) << r.body << "\n" << miner->process->err();
  EXPECT_EQ(json::parse(r.body), json({{"error", "receipt is not signed by the assigned miner"},
                                       {"code", "receipt_mismatch"}}));
  EXPECT_EQ(shardFiles(*miner), 1u);  // the miner did store it
}

TEST_F(SidecarE2ETest, AMinerReachableOnlyThroughARelayGetsTheShardByTheRelayedPath) {
  assignTo(kMinerKey);
  auto relayed = startRelayedMiner();
  ASSERT_TRUE(relayed);
  // References into relayed, which has to stay alive to the end of the test, as it owns the relay
  // and the miner.
  const auto& [relay, relayAddr, circuit, miner] = *relayed;
  // The plan names no direct address at all: only the relayed one.
  publishPlan(kMinerKey, kMinerKey,
              {{"relays", {relayAddr}}, {"shard", {{"relay_addrs", {circuit}}}}});
  uint16_t port = 0;
  auto sidecar = startSidecar(port);
  ASSERT_TRUE(sidecar);
  const auto r = post(port, request(1));
  ASSERT_EQ(r.status, 200) << r.body << "\n" << sidecar->err() << "\n" << miner->process->err();
  const json answer = json::parse(r.body);
  // The path in the answer tells the two routes apart; the direct test gets p2p-direct for the
  // same kind of upload.
  EXPECT_EQ(answer["path"], "p2p-relay");
  EXPECT_EQ(answer["receipt"]["shard_hash"], storage::ShardHash(data_));
  EXPECT_EQ(shardFiles(*miner), 1u);
}

// Adds a dead local address to the relayed plan. The listener accepts the connection, so the dial
// does not fail at once and only a time limit gets the sidecar past it. The test checks both the
// fallback and what it costs.
TEST_F(SidecarE2ETest, AMinerBehindANatWithASilentLocalAddressGetsTheShardByTheRelayedPath) {
  assignTo(kMinerKey);
  auto relayed = startRelayedMiner();
  ASSERT_TRUE(relayed);
  const auto& [relay, relayAddr, circuit, miner] = *relayed;
  // The miner's local address, seen from outside its network: accepts and never answers.
  libp2p::testpeer::SilentListener lan;
  // Both kinds of address are in one plan, so the sidecar has to choose the order and move on by
  // itself.
  publishPlan(kMinerKey, kMinerKey,
              {{"relays", {relayAddr}},
               {"shard", {{"local_addrs", {lan.addr()}}, {"relay_addrs", {circuit}}}}});
  uint16_t port = 0;
  auto sidecar = startSidecar(port);
  ASSERT_TRUE(sidecar);
  // The clock runs around the request only; starting the programs is not counted.
  const auto start = std::chrono::steady_clock::now();
  const auto r = post(port, request(1));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.body << "\n" << sidecar->err() << "\n" << miner->process->err();
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["path"], "p2p-relay");
  EXPECT_EQ(shardFiles(*miner), 1u);
  // The local attempt's 2 s, once; the relayed attempt never dials the local address.
  EXPECT_EQ(lan.accepted(), 1);
  // The lower bound shows that the silent address was really waited for, not skipped.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 45s) << "well inside the request's 60 s";
}

// Runs the sidecar once per bad setting and expects exit status 1 with the exact message. The
// addresses cover one open to all interfaces, a host name and a missing port. "localhost" is
// refused too, so the listener has to be given as a loopback IP address. The blank token comes
// both as flag and in the environment, showing that spaces alone count as no token from either
// source.
TEST_F(SidecarE2ETest, StartUpRefusesWhatItCannotServeSafely) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string fatal;
  } cases[] = {
      {{"-gateway", "http://127.0.0.1:1", "-token", "t", "-http-listen", "0.0.0.0:8080"},
       {},
       "upload-sidecar: -http-listen \"0.0.0.0:8080\" is not loopback"},
      {{"-gateway", "http://127.0.0.1:1", "-token", "t", "-http-listen", "localhost:8080"},
       {},
       "upload-sidecar: -http-listen \"localhost:8080\" is not loopback"},
      {{"-gateway", "http://127.0.0.1:1", "-token", "t", "-http-listen", "127.0.0.1"},
       {},
       "upload-sidecar: -http-listen \"127.0.0.1\": missing port in address"},
      {{"-gateway", "http://127.0.0.1:1", "-token", " "},
       {"KORVEL_UPLOAD_SIDECAR_TOKEN= "},
       "upload-sidecar: -token or KORVEL_UPLOAD_SIDECAR_TOKEN is required"},
      {{"-token", "t"}, {}, "upload-sidecar: -gateway is required"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"upload-sidecar"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A new process for each case, on the fixture's home; it is gone before the next one starts.
    MinerProcess p(args, home_.path(), "", "", c.env);
    EXPECT_EQ(p.waitExit(), 1) << c.fatal;
    const auto lines = p.logMessages();
    // The whole line must match once its time prefix is cut, so extra words in the message would
    // fail the case.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.fatal), lines.end()) << p.err();
  }
  // The IPv6 loopback in brackets is accepted, and a signal ends the run normally.
  MinerProcess v6({"upload-sidecar", "-gateway", "http://127.0.0.1:1", "-token", " t ",
                   "-http-listen", "[::1]:0"},
                  home_.path());
  // With port 0 the number is chosen by the system, so the text waited for stops at the colon. The
  // gateway address has no server the test started, yet the sidecar must come up: it does not need
  // the gateway in order to listen.
  ASSERT_TRUE(v6.waitFor("upload-sidecar listening on [::1]:", 60s)) << v6.err();
  v6.signal(SIGTERM);
  EXPECT_EQ(v6.waitExit(), 0) << v6.err();
}

}  // namespace
}  // namespace korvel::miner
