// End-to-end: the real korvel-miner program as a process against the loopback fake network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "crypto/eth_address.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::miner {
namespace {

namespace fs = std::filesystem;
namespace pb = storage::v1;
using namespace std::chrono_literals;
using e2e::kvl;
using e2e::MinerProcess;
using e2e::TempDir;
using e2e::unixNow;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;

constexpr char kKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Collects registrations in broadcast order, one entry for each message and not for each
// transaction. Tests compare the size with 1 to prove that a later run did not register again.
std::vector<pb::MsgRegisterMiner> registrations(const FakeNetwork& net) {
  std::vector<pb::MsgRegisterMiner> out;
  for (const auto& b : net.broadcasts()) {
    for (const auto& any : b.body.messages()) {
      pb::MsgRegisterMiner m;
      // The type is compared before parsing, because protobuf can parse the bytes of another
      // message type without reporting a failure.
      if (any.type_url() == "/korvel.storage.v1.MsgRegisterMiner" && m.ParseFromString(any.value()))
        out.push_back(m);
    }
  }
  return out;
}

TEST(EndToEndTest, HelpUnknownFlagAndVersion) {
  TempDir home;
  {
    // Help that was asked for ends with 0 but is still printed to stderr, like the usage text
    // after a bad flag.
    MinerProcess p({"-h"}, home.path());
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_TRUE(p.err().starts_with("korvel-miner - Korvel storage miner\n\nUsage:\n")) << p.err();
    EXPECT_NE(p.err().find("\nFlags:\n  -addr string\n"), std::string::npos);
  }
  {
    MinerProcess p({"-no-such-flag"}, home.path());
    // A flag error ends with 2, which sets it apart from the start-up failures in the tests below,
    // which end with 1. The reason comes first and the usage text follows it.
    EXPECT_EQ(p.waitExit(), 2);
    EXPECT_TRUE(
        p.err().starts_with("flag provided but not defined: -no-such-flag\n"
                            "korvel-miner - Korvel storage miner\n"))
        << p.err();
  }
  {
    // -version wins over -status and needs neither gateway nor key. Its line goes to stdout, and
    // stderr stays empty.
    MinerProcess p({"-version", "-status"}, home.path());
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_TRUE(p.out().starts_with("korvel-miner ")) << p.out();
    EXPECT_TRUE(p.err().empty()) << p.err();
  }
}

TEST(EndToEndTest, BadKeyIsOneLineAndStatusOne) {
  FakeNetwork net;
  TempDir home;
  // 0x1234 holds two bytes where 32 are wanted. The message tells the required form and does not
  // repeat the value it was given.
  MinerProcess p({"-gateway", net.gatewayUrl(), "-key-stdin", "-chain-id", "korvel-testnet"},
                 home.path(), "0x1234\n");
  EXPECT_EQ(p.waitExit(), 1);
  EXPECT_EQ(p.logMessages(),
            (std::vector<std::string>{"tx client: miner key must be 32-byte hex"}));
  EXPECT_TRUE(net.broadcasts().empty());
}

TEST(EndToEndTest, MissingGatewayOrKey) {
  TempDir home;
  // The blank line is what -key-stdin reads, and the last argument puts a key into
  // MINER_PRIVATE_KEY. No gateway is given, so the combined message is due whatever becomes of the
  // key.
  MinerProcess p({"-key-stdin"}, home.path(), "\n", "0x" + std::string(kKey));
  EXPECT_EQ(p.waitExit(), 1);
  EXPECT_EQ(p.logMessages(),
            (std::vector<std::string>{"korvel-miner: -gateway and the private key (-key-stdin, "
                                      "-key or MINER_PRIVATE_KEY) are required"}));
}

TEST(EndToEndTest, RefusedBeforeAnythingIsRead) {
  TempDir home;
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-reconnect-initial", "1m", "-reconnect-max", "5s"},
       "reconnect window: reconnect max 5s is below initial 1m0s"},
      {{"-prove-interval", "0s"}, "invalid -prove-interval 0s: must be positive"},
      {{"-delete-interval", "0s"}, "invalid -delete-interval 0s: must be positive"},
  };
  // Each process gets a usable key and a gateway address where no server is expected. The single
  // log line therefore shows that the bad interval was refused before any connection attempt was
  // logged. The first case has a maximum of 5 seconds below an initial wait of 60; the other two
  // test zero, the edge of the positive range.
  for (const auto& c : cases) {
    std::vector<std::string> args{"-gateway", "http://127.0.0.1:1", "-key-stdin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    MinerProcess p(args, home.path(), std::string(kKey) + "\n");
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_EQ(p.logMessages(), (std::vector<std::string>{c.line}));
  }
}

TEST(EndToEndTest, SignalDuringTheChainIdRetryEndsStartUp) {
  TempDir home;
  MinerProcess p({"-gateway", "http://127.0.0.1:1", "-reconnect-initial", "1m"}, home.path(), "",
                 kKey);
  // With an initial wait of one minute the process is still asleep when the signal arrives, so a
  // prompt exit proves that the wait can be interrupted. Waiting for this line first makes sure
  // that the retry has begun.
  ASSERT_TRUE(p.waitFor("retrying in 1m0s (attempt 1)"));
  p.signal(SIGTERM);
  // Stopping before start-up is complete counts as a failure and gives 1; the settled daemons
  // below give 0 for the same signal.
  EXPECT_EQ(p.waitExit(), 1);
  const auto msgs = p.logMessages();
  EXPECT_EQ(msgs.front(),
            "WARN: the miner key came from MINER_PRIVATE_KEY, which other processes can read; "
            "use -key-stdin");
  EXPECT_EQ(msgs.back(), "read chain id: context canceled");
}

// Holds the network, home directory and account for tests that start the whole daemon. A test
// scripts what the gateway and chain should answer, starts a process with args(), waits for a log
// line or a network effect, then stops it with a signal and checks the exit status.
class DaemonRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This client is used just to learn which address the key gives, so the account can be set up
    // before the daemon starts.
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 1);
    ASSERT_TRUE(tx.has_value());
    address_ = (*tx)->address();
    net_.addAccount(address_, 11, 0, kvl(50));
    // One whole KVL covers 1,000 bytes, so the stake decides the capacity whatever the disk.
    net_.setMiningParamsJson(
        R"({"min_miner_stake":"1000000000000000000000","min_miner_capacity_bytes":1000,)"
        R"("reward_capacity_bytes_per_kvl":1000})");
    data_ = home_.path() + "/data";
  }

  // Reads data_ at the moment of the call, so a test can move the next process to another
  // directory by assigning data_ first. The stake of 999 KVL lies one below the chain minimum of
  // 1,000 set in SetUp, which forces the raise that the tests look for. Extra flags go at the end.
  std::vector<std::string> args(std::vector<std::string> extra = {},
                                std::string endpoint = "http://miner.test:9090") {
    // clang-format off
    std::vector<std::string> a{
        "-gateway", net_.gatewayUrl(), "-chain-rpc", net_.chainRpcUrl(), "-key-stdin",
        "-data", data_, "-endpoint", endpoint, "-min-free-disk", "0",
        "-stake", "999_000000000000000000", "-prove-interval", "1s"};
    // clang-format on
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The gateway's miner record with numbers as numbers, once the miner is registered.
  void answerMinerRecordAfterRegistration(const std::string& hexAddress) {
    // The order of the three routes matters. A route also matches longer paths, so the rewards
    // path has to come before the plain one. The single 404 comes before the lasting answer, so
    // the first lookup finds no miner and later ones find an active miner with 1,000 KVL.
    const std::string path = "/miners/" + hexAddress;
    net_.failRoute(Face::Gateway, "GET", path + "/rewards",
                   HttpAnswer::json(200, R"({"claimable_wei":"0"})"));
    net_.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(404, R"({"error":"not found"})"),
                   1);
    net_.failRoute(
        Face::Gateway, "GET", path,
        HttpAnswer::json(200, R"({"status":"active","stake_wei":")" + kvl(1000).toString() +
                                  R"(","consecutive_failures":0,"last_slash_at_unix":0})"));
  }

  // The gateway path uses the 0x form of the address, while chain messages carry the form in
  // address_. Both come from the same key.
  std::string hexAddress() const {
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 1);
    const auto addr = ethAddress((*tx)->publicKey());
    return "0x" + hexEncode(BytesView(addr.data(), addr.size()));
  }

  // Processes are locals of the test bodies, so they are destroyed before the network they talk to
  // and the directory they run in.
  FakeNetwork net_;
  TempDir home_;
  std::string address_;
  std::string data_;
};

bool settled(MinerProcess& p);

TEST_F(DaemonRunTest, FreshMinerRegistersReportsAndShutsDownOnTerminate) {
  answerMinerRecordAfterRegistration(hexAddress());
  MinerProcess p(args(), home_.path(), std::string(kKey) + "\n");
  // This line needs an active record from the gateway, so by the time it appears the registration
  // below has already been broadcast.
  ASSERT_TRUE(p.waitFor("mining status: healthy (active, eligible, not slashed)")) << p.err();

  const auto regs = registrations(net_);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].signer(), address_);
  EXPECT_EQ(regs[0].stake(), kvl(1000).toString());  // raised to the chain floor
  EXPECT_EQ(regs[0].capacity_bytes(), 1'000'000u);   // 1000 KVL × 1000 bytes
  EXPECT_EQ(regs[0].endpoint(), "http://miner.test:9090");
  ASSERT_TRUE(net_.miner(address_).has_value());
  EXPECT_EQ(net_.miner(address_)->stake(), kvl(1000).toString());

  const std::string err = p.err();
  EXPECT_NE(err.find("admission: stake raised to the chain floor of 1000000000000000000000 wei"),
            std::string::npos);
  EXPECT_NE(err.find("miner registered (tx " + net_.broadcasts()[0].hash + ")"), std::string::npos);
  EXPECT_NE(err.find("miner " + address_ +
                     " active endpoint=http://miner.test:9090 capacity=1000000 stake="
                     "1000000000000000000000 wei"),
            std::string::npos);
  EXPECT_NE(err.find("mining status: status=active eligible=true stake=1,000 KVL"),
            std::string::npos);
  EXPECT_EQ(err.find("WARN: the miner key came from"), std::string::npos);
  EXPECT_EQ(err.find(kKey), std::string::npos);  // the key is never shown

  // A normal stop of a settled daemon logs exactly this: no service reports an outage it did
  // not have.
  ASSERT_TRUE(settled(p));
  // The count taken before the signal splits the log, so that only lines written during the
  // shutdown are compared. Without the settled() check a late start-up line could land in that
  // part.
  const size_t before = p.logMessages().size();
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
  const auto all = p.logMessages();
  EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              ::testing::ElementsAre("shutting down"))
      << p.err();

  // The volume lock went with the process: a second run gets past it.
  MinerProcess again(args({"-register=false"}), home_.path(), std::string(kKey) + "\n");
  ASSERT_TRUE(again.waitFor("volume lock: ")) << again.err();
  again.signal(SIGINT);
  EXPECT_EQ(again.waitExit(), 0);
  EXPECT_EQ(registrations(net_).size(), 1u);
}

// Start-up is over and the loops wait: nothing logged for a second.
bool settled(MinerProcess& p) {
  // The steady clock keeps the limit of 20 seconds independent of changes to the system time.
  // Output is sampled every 100 ms, and any new text restarts the quiet second: with a last line
  // at 0.3 s the result is true at about 1.3 s. A process that keeps logging gives false.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string last = p.err();
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string now = p.err();
    if (now != last) {
      last = now;
      quietSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quietSince >= std::chrono::seconds(1)) {
      return true;
    }
  }
  return false;
}

// The one lock file under HOME, read whole.
nlohmann::json lockRecord(const std::string& home) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(home + "/.korvel/miner-locks")) files.push_back(e);
  if (files.size() != 1) {
    ADD_FAILURE() << files.size() << " lock files";
    return {};
  }
  std::ifstream in(files[0]);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // With exceptions off, broken text parses to a discarded value, which is no object and so is
  // reported by the check below together with the text.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    ADD_FAILURE() << "lock record: " << text;
    // An empty object lets the callers' value() fall back to its defaults, so their comparisons
    // fail normally; on a value that is no object it would throw.
    return nlohmann::json::object();
  }
  return doc;
}

TEST_F(DaemonRunTest, SecondMinerOnTheVolumeIsRefusedWhileTheFirstRuns) {
  answerMinerRecordAfterRegistration(hexAddress());
  // Kept because data_ is changed below, while the refusal and the lock record must still name the
  // first miner's directory.
  const std::string dataA = data_;
  MinerProcess a(args(), home_.path(), std::string(kKey) + "\n");
  ASSERT_TRUE(a.waitFor("mining status: healthy (active, eligible, not slashed)")) << a.err();
  // The volume root depends on the machine, so it is cut out of the first miner's own log. For
  // example, "volume lock: /tmp (one miner per volume)" gives "/tmp".
  std::string root;
  for (const auto& m : a.logMessages()) {
    constexpr std::string_view kHead = "volume lock: ", kTail = " (one miner per volume)";
    if (m.starts_with(kHead) && m.ends_with(kTail)) {
      root = m.substr(kHead.size(), m.size() - kHead.size() - kTail.size());
    }
  }
  ASSERT_FALSE(root.empty()) << a.err();

  // A sibling data directory lies on the same file system, so it meets the same lock.
  data_ = home_.path() + "/data-b";
  {
    MinerProcess b(args({"-register=false"}), home_.path(), std::string(kKey) + "\n");
    EXPECT_EQ(b.waitExit(), 1);
    EXPECT_EQ(b.logMessages().back(),
              fmt::format("miner volume: volume {} is already used by the miner for {} (pid {}, "
                          "data {}); run one miner per volume: stop it first or move this miner "
                          "to another disk",
                          root, address_, a.pid(), dataA))
        << b.err();
    // The lock line is logged by a miner that holds the lock, so the refused one must not print
    // it.
    EXPECT_EQ(b.err().find("volume lock: "), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(data_));  // refused before anything was written there
  EXPECT_EQ(registrations(net_).size(), 1u);
  // The refused miner left the holder's record alone.
  const auto held = lockRecord(home_.path());
  // The typed default makes value() return 64 bits, and 0 cannot equal the id of a running
  // process, so a missing member fails the check.
  EXPECT_EQ(held.value("pid", int64_t{0}), a.pid()) << held.dump();
  EXPECT_EQ(held.value("data_dir", ""), dataA);

  ASSERT_TRUE(settled(a));
  const size_t before = a.logMessages().size();
  a.signal(SIGTERM);
  EXPECT_EQ(a.waitExit(), 0);
  const auto all = a.logMessages();
  EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              ::testing::ElementsAre("shutting down"))
      << a.err();

  // The same directory that was refused before is accepted now, so the refusal came from the lock
  // and not from the directory. The record must then name the new process and data-b, not the
  // values of the first miner.
  MinerProcess b(args({"-register=false"}), home_.path(), std::string(kKey) + "\n");
  ASSERT_TRUE(b.waitFor(fmt::format("volume lock: {} (one miner per volume)", root))) << b.err();
  const auto taken = lockRecord(home_.path());
  EXPECT_EQ(taken.value("pid", int64_t{0}), b.pid()) << taken.dump();
  EXPECT_EQ(taken.value("data_dir", ""), data_);
  b.signal(SIGTERM);
  EXPECT_EQ(b.waitExit(), 0);
}

TEST_F(DaemonRunTest, PendingChallengesAreProvenInBatchesByDeadline) {
  // The shards are written straight into the directory that the daemon will use, and before it
  // starts, so every challenge has its data from the first pass on.
  const ShardStore store(data_ + "/shards");
  const int64_t now = unixNow();
  // Eleven live challenges, listed latest first, and one already expired.
  for (int i = 0; i < 12; ++i) {
    // Three full leaves of 4096 bytes and a tail of 100 to 111 bytes, so leaf 3 is the last one
    // and is always short.
    Bytes data(4096 * 3 + 100 + i);
    // The offset i changes the content from shard to shard, so the hashes differ and a proof built
    // from the wrong shard would not match.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + i);
    const std::string hash = storage::ShardHash(data);
    const std::string intent = fmt::format("intent-{}", i);
    ASSERT_TRUE(store.putShard(intent, hash, data).has_value());
    pb::Challenge c;
    c.set_challenge_id(fmt::format("ch-{:02}", i));
    c.set_intent_id(intent);
    c.set_miner_address(address_);
    c.set_shard_hash(hash);
    c.set_sector_commitment(hash);
    c.set_miner_seal(storage::MinerSeal(hash, address_));
    // Both derived values depend on fields set above: the seal ties the shard hash to this miner,
    // and the challenge hash ties it to the challenge id.
    c.set_challenge_hash(storage::ChallengeHash(c.challenge_id(), hash));
    c.set_proof_type("merkle-por-v1");
    c.set_shard_size(static_cast<int64_t>(data.size()));
    c.set_leaf_size(4096);
    c.add_leaf_indices(0);
    c.add_leaf_indices(3);  // the short tail
    // Later entries are due sooner: ch-00 at now + 3600, ch-10 at now + 3590, and ch-11 a minute
    // ago. Sorting by deadline therefore has to reverse the order in which they are listed.
    c.set_deadline_unix(i == 11 ? now - 60 : now + 3600 - i);
    net_.addChallenge(c);
  }

  MinerProcess p(args({"-upload-auth", "off", "-addr", "127.0.0.1:9090"}, ""), home_.path(),
                 std::string(kKey) + "\n");
  // Polls the network's own record of accepted proofs, for at most 600 × 50 ms = 30 seconds, and
  // stops early once the eleven live ones are in.
  for (int i = 0; i < 600 && net_.acceptedProofs().size() < 11; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(net_.acceptedProofs().size(), 11u) << p.err();
  ASSERT_TRUE(p.waitFor("skipped 1 expired challenges (of 12 pending)")) << p.err();

  std::vector<std::vector<std::string>> proofTxs;
  for (const auto& b : net_.broadcasts()) {
    std::vector<std::string> ids;
    for (const auto& any : b.body.messages()) {
      pb::MsgSubmitProof m;
      if (any.type_url() == "/korvel.storage.v1.MsgSubmitProof" && m.ParseFromString(any.value()))
        ids.push_back(m.proof().challenge_id());
    }
    // Transactions without proofs, such as the registration, are left out, so the positions in
    // proofTxs count proof batches alone.
    if (!ids.empty()) proofTxs.push_back(ids);
  }
  // Eleven proofs make one batch of nine and one of two. The most urgent go first: ch-10 to ch-02
  // are due from now + 3590 to now + 3598, and ch-01 and ch-00 follow.
  ASSERT_EQ(proofTxs.size(), 2u);
  EXPECT_EQ(proofTxs[0], (std::vector<std::string>{"ch-10", "ch-09", "ch-08", "ch-07", "ch-06",
                                                   "ch-05", "ch-04", "ch-03", "ch-02"}));
  EXPECT_EQ(proofTxs[1], (std::vector<std::string>{"ch-01", "ch-00"}));
  const auto pending = net_.pendingChallenges();
  ASSERT_EQ(pending.size(), 1u);
  // The expired challenge was skipped and not submitted, so it is still pending on the network.
  EXPECT_EQ(pending[0].challenge_id(), "ch-11");
  EXPECT_NE(p.err().find("submitted 9 proofs in one tx"), std::string::npos);
  EXPECT_NE(p.err().find("upload authorization mode: off"), std::string::npos);
  // Without -endpoint the listen address's own host is registered.
  EXPECT_NE(p.err().find("WARN: registering loopback endpoint http://127.0.0.1:9090; readers "
                         "cannot fetch from it. Set -endpoint (or serve p2p)"),
            std::string::npos);
  ASSERT_EQ(registrations(net_).size(), 1u);
  EXPECT_EQ(registrations(net_)[0].endpoint(), "http://127.0.0.1:9090");

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
}

TEST_F(DaemonRunTest, TheDeleteLoopPassesEveryDeleteInterval) {
  const ShardStore store(data_ + "/shards");
  const Bytes data{'d', 'o', 'n', 'e'};
  const std::string hash = storage::ShardHash(data);
  // The shard has to be on disk before the task is carried out; otherwise its absence at the end
  // would prove nothing.
  ASSERT_TRUE(store.putShard("intent-d", hash, data).has_value());
  pb::DeleteTask t;
  t.set_task_id("intent-d:0:0");
  t.set_intent_id("intent-d");
  t.set_miner_address(address_);
  t.set_shard_hash(hash);
  t.set_status("pending");
  net_.addDeleteTask(t);

  // The default of a minute would keep the task waiting well past the wait below.
  MinerProcess p(args({"-delete-interval", "1s"}), home_.path(), std::string(kKey) + "\n");
  ASSERT_TRUE(p.waitFor("deleted shard " + hash + " for intent intent-d (task intent-d:0:0)", 30s))
      << p.err();
  // Both sides are checked once the log line is there: the file is gone from the store, and the
  // network has the task as completed.
  EXPECT_FALSE(fs::exists(store.shardPath("intent-d", hash)));
  EXPECT_EQ(net_.deleteTask("intent-d:0:0")->status(), "completed");
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0) << p.err();
}

TEST_F(DaemonRunTest, FeaturesMissingFromTheBuild) {
  {
    // Mode names are matched by case, so "Enforce" is refused although "enforce" is among the
    // choices. The value passes the flag parser and fails later, hence 1 and not 2.
    MinerProcess p(args({"-upload-auth", "Enforce"}), home_.path(), std::string(kKey) + "\n");
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_EQ(p.logMessages().back(),
              "upload-auth: unknown mode \"Enforce\" (want off, shadow or enforce)");
  }
}

TEST_F(DaemonRunTest, QuicWithoutATcpListenAddressStops) {
  // args() sets no -p2p-listen, so the QUIC flag stands alone and start-up has to stop instead of
  // running without the requested transport.
  MinerProcess p(args({"-p2p-quic"}), home_.path(), std::string(kKey) + "\n");
  EXPECT_EQ(p.waitExit(), 1);
  EXPECT_EQ(p.logMessages().back(), "p2p: -p2p-quic requires -p2p-listen");
}

}  // namespace
}  // namespace korvel::miner
