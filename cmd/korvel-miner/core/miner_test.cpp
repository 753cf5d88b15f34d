/*
 * Checks how a Miner is built from a gateway address, a transaction client and a data directory,
 * and how it then reads from the gateway and publishes its state. Tests that stay off the network
 * pass a made-up gateway name, since construction succeeds without reaching it. The read tests
 * script answers on a loopback FakeNetwork and also look at the request target it received.
 * Start-up removes partial shard files, which is judged both by what is left on disk and by the
 * captured log.
 */
#include "cmd/korvel-miner/core/miner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

#include "config/network_preset.h"
#include "testing/fake_network/fake_network.h"
#include "testing/fake_network/step_clock.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

namespace fs = std::filesystem;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;

// Upper-case digits are accepted as input; the address expected below is lower case all the same.
constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/korvel-miner-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // The tests declare the directory before the miner, so it is destroyed after the miner and its
  // files are not removed under a live object.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void touch(const fs::path& p) {
  // ofstream creates no directories, so the parents have to exist before the file is opened.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::shared_ptr<TxClient> client(const std::string& gateway, const std::string& chainId) {
  auto tx = TxClient::create(gateway, kKey, chainId, "wei", 2'000'000);
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns one.
  EXPECT_TRUE(tx.has_value());
  return std::shared_ptr<TxClient>(std::move(*tx));
}

TEST(MinerTest, IdentitiesAreLowerCaseAndDerivedFromTheKey) {
  TempDir dir;
  auto m = Miner::create("http://gw", client("http://gw", "korvel-testnet"), dir.path());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  Miner& miner = **m;
  EXPECT_EQ(miner.addressHex(), "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  // "0x" plus 66 digits is 33 bytes, a compressed secp256k1 public key: one prefix byte, 02 or 03
  // by the parity of y, then the 32-byte x coordinate.
  EXPECT_EQ(miner.pubKeyHex().size(), 2u + 66u);
  EXPECT_TRUE(miner.pubKeyHex().starts_with("0x02") || miner.pubKeyHex().starts_with("0x03"));
  for (char c : miner.addressHex() + miner.pubKeyHex().substr(2)) {
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << miner.addressHex();
  }
  EXPECT_EQ(miner.address(), miner.tx().address());
  EXPECT_EQ(miner.shardDir(), dir.path() + "/shards");
  EXPECT_EQ(miner.evmChainID(), config::kTestnetEvmChainID);
  EXPECT_EQ(miner.uploadNonces().capacity(), 100'000u);
  EXPECT_EQ(miner.uploadNonces().size(), 0u);

  struct stat st {};
  ASSERT_EQ(stat(miner.shardDir().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be owner access with nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto other = Miner::create("http://gw", client("http://gw", "some-chain"), dir.path());
  ASSERT_TRUE(other.has_value());  // an existing shard directory is fine
  // A chain id without a known EVM number does not fail the construction; it yields 0.
  EXPECT_EQ((*other)->evmChainID(), 0u);
}

// The removed names end in .part or .part.owner and lie directly in shards, one level down and two
// levels down. A finished shard, a name that goes on after .part as abc.partial does, and a
// directory called dir.part stay. That makes four removals out of six files.
TEST(MinerTest, PartialFilesOfAnInterruptedUploadAreRemoved) {
  TempDir dir;
  const fs::path shards = fs::path(dir.path()) / "shards";
  touch(shards / "intent-a" / "abc.bin.part");
  touch(shards / "intent-a" / "abc.bin.part.part.owner");
  touch(shards / "intent-b" / "deep" / "x.part");
  touch(shards / "intent-a" / "abc.bin");
  touch(shards / "intent-a" / "abc.partial");
  fs::create_directories(shards / "dir.part");
  touch(shards / "legacy.part");

  // The clean-up runs inside create, so the capture has to exist before that call.
  LogCapture logs;
  auto m = Miner::create("http://gw", client("http://gw", "korvel-testnet"), dir.path());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // Comparing the whole list also proves that one summary line is logged and not one line for each
  // file.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "removed 4 partial shard file(s) left by an interrupted upload"});
  EXPECT_FALSE(fs::exists(shards / "intent-a" / "abc.bin.part"));
  EXPECT_FALSE(fs::exists(shards / "intent-a" / "abc.bin.part.part.owner"));
  EXPECT_FALSE(fs::exists(shards / "intent-b" / "deep" / "x.part"));
  EXPECT_FALSE(fs::exists(shards / "legacy.part"));
  EXPECT_TRUE(fs::exists(shards / "intent-a" / "abc.bin"));
  EXPECT_TRUE(fs::exists(shards / "intent-a" / "abc.partial"));
  EXPECT_TRUE(fs::is_directory(shards / "dir.part"));

  LogCapture quiet;
  ASSERT_TRUE(Miner::create("http://gw", client("http://gw", "c"), dir.path()).has_value());
  EXPECT_TRUE(quiet.messages().empty());  // nothing left, nothing logged
}

TEST(MinerTest, ConstructionFailures) {
  TempDir dir;
  // A regular file cannot hold a shards directory, so using it as the data directory has to fail.
  touch(fs::path(dir.path()) / "file");
  auto notADir = Miner::create("http://gw", client("http://gw", "c"), dir.path() + "/file");
  ASSERT_FALSE(notADir.has_value());

  if (geteuid() != 0) {  // root reads every directory
    const fs::path locked = fs::path(dir.path()) / "locked";
    fs::create_directories(locked / "shards" / "intent");
    fs::permissions(locked / "shards" / "intent", fs::perms::none);
    auto unreadable = Miner::create("http://gw", client("http://gw", "c"), locked.string());
    // Access is given back before the assertions, because a failed ASSERT returns at once and
    // TempDir could then not empty the directory.
    fs::permissions(locked / "shards" / "intent", fs::perms::owner_all);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().text().starts_with("clean partial shards: "));
  }
}

TEST(MinerTest, GatewayReads) {
  TempDir dir;
  FakeNetwork net;
  auto m = Miner::create(net.gatewayUrl() + "///", client(net.gatewayUrl(), "korvel-testnet"),
                         dir.path());
  ASSERT_TRUE(m.has_value());
  const Miner& miner = **m;
  EXPECT_EQ(miner.gateway(), net.gatewayUrl());

  // Exactly one "/" between the base and the path; the status comes as it is.
  auto status = miner.get(Context(), "/status");
  EXPECT_FALSE(status.error.has_value());
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(net.requests(Face::Gateway).back().target, "/status");
  // An HTTP error status is a successful read for get: the caller has to check status itself,
  // while getJSON below turns a 404 into an error.
  auto missing = miner.get(Context(), "/nothing?x=1");
  EXPECT_FALSE(missing.error.has_value());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(net.requests(Face::Gateway).back().target, "/nothing?x=1");

  // getJSON: a 404 fails even with a JSON body; junk fails to decode; extra members are fine.
  net.failRoute(Face::Gateway, "GET", "/miners/", HttpAnswer::json(404, R"({"error":"x"})"), 1);
  auto notFound = miner.getJSON(Context(), "/miners/" + miner.addressHex());
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().text(), "GET /miners/" + miner.addressHex() + ": HTTP 404");

  net.failRoute(Face::Gateway, "GET", "/junk", HttpAnswer::json(200, "<html>"), 1);
  auto junk = miner.getJSON(Context(), "/junk");
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().text().starts_with("GET /junk: ")) << junk.error().text();

  struct Rewards {
    std::string claimable;
  };
  net.failRoute(Face::Gateway, "GET", "/r",
                HttpAnswer::json(200, R"({"claimable_wei":"12","extra":[1,2]})"), 1);
  auto j = miner.getJSON(Context(), "/r");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["claimable_wei"], "12");

  // A body above 8 MiB is cut there.
  net.failRoute(Face::Gateway, "GET", "/big",
                HttpAnswer::text(200, std::string(kEightMiB + 10, 'z')), 1);
  auto big = miner.get(Context(), "/big");
  EXPECT_FALSE(big.error.has_value());
  // The ten surplus bytes vanish without an error, so a body of exactly this size may be
  // incomplete.
  EXPECT_EQ(big.body.size(), kEightMiB);

  // A transport failure has status 0.
  net.failRoute(
      Face::Gateway, "GET", "/gone",
      [] {
        HttpAnswer a;
        a.mode = HttpAnswer::Mode::Close;
        return a;
      }(),
      1);
  auto gone = miner.get(Context(), "/gone");
  ASSERT_TRUE(gone.error.has_value());
  // No HTTP answer carries status 0, so it cannot be mistaken for something the gateway said.
  EXPECT_EQ(gone.status, 0);
}

struct Rec {
  std::string status;
};
// nlohmann finds this function by argument-dependent lookup, so it must stay in the namespace of
// Rec. at() throws on a missing member and get() on a wrong type.
void from_json(const nlohmann::json& j, Rec& r) { r.status = j.at("status").get<std::string>(); }

TEST(MinerTest, GetJSONIntoARecord) {
  TempDir dir;
  FakeNetwork net;
  auto m = Miner::create(net.gatewayUrl(), client(net.gatewayUrl(), "c"), dir.path());
  ASSERT_TRUE(m.has_value());
  net.failRoute(Face::Gateway, "GET", "/rec", HttpAnswer::json(200, R"({"status":"active","x":1})"),
                1);
  Rec r;
  ASSERT_TRUE((*m)->getJSON(Context(), "/rec", r).has_value());
  EXPECT_EQ(r.status, "active");
  net.failRoute(Face::Gateway, "GET", "/rec", HttpAnswer::json(200, R"({"status":5})"), 1);
  // The number 5 makes the string conversion throw; getJSON has to hand that back as an error
  // naming the request instead of letting it escape.
  auto bad = (*m)->getJSON(Context(), "/rec", r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("GET /rec: ")) << bad.error().text();
}

TEST(MinerTest, PeerInfoAndRelayTime) {
  TempDir dir;
  korvel::testing::StepClock clock;
  auto m = Miner::create("http://gw", client("http://gw", "c"), dir.path(), clock);
  ASSERT_TRUE(m.has_value());
  Miner& miner = **m;
  EXPECT_EQ(miner.relayOK(), 0);
  miner.setPeerInfo("peerA", {"/ip4/1.2.3.4/tcp/4001"});
  // A direct address leaves the relay time at zero; the p2p-circuit address in the next call is
  // what sets it.
  EXPECT_EQ(miner.relayOK(), 0);
  EXPECT_EQ(miner.peerInfo().peerID, "peerA");
  miner.setPeerInfo(
      "peerB", {"/ip4/1.2.3.4/tcp/4001", "/ip4/5.6.7.8/tcp/4001/p2p/relay/p2p-circuit/p2p/peerB"});
  const auto info = miner.peerInfo();
  EXPECT_EQ(info.peerID, "peerB");
  EXPECT_EQ(info.peerAddrs.size(), 2u);
  // The time comes from the injected clock, in nanoseconds since its epoch. Exact equality holds
  // because that clock stands still between the two calls.
  EXPECT_EQ(
      miner.relayOK(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());

  // The disk guard is published whole; a miner starts without one.
  EXPECT_EQ(miner.disk(), nullptr);
  miner.setDisk(std::make_shared<DiskGuard>(dir.path(), 1, diskFreeBytes));
  ASSERT_NE(miner.disk(), nullptr);
  EXPECT_EQ(miner.disk()->reserve(), 1u);
}

}  // namespace
}  // namespace korvel::miner
