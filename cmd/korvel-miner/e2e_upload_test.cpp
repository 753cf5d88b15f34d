// End-to-end uploads: the real korvel-miner program, enforcing upload authorization, against the
// loopback fake network. Shards go in over POST /upload (whole and in chunks) and come back
// over GET /shards/{name}; refusals must leave nothing under the shard tree.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/e2e_accounts.h"
#include "cmd/korvel-miner/e2e_process.h"
#include "cmd/korvel-miner/intake/ethers_check.h"
#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "config/network_preset.h"
#include "legacysign/receipt.h"

namespace korvel::miner {
namespace e2e_upload_test {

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
using e2e::unixNow;
using e2e::TempDir;
using nlohmann::json;
using uploadtest::kIntent;
using uploadtest::kOwnerKey;
using uploadtest::receiptFrom;
using uploadtest::Reply;
using uploadtest::shardBytes;

// The key of the miner under test: SetUp funds its account, startMiner pipes it to the program,
// envelope puts its address into the signed message, and the receipt signature has to recover to
// it.
constexpr char kMinerKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// Signs an otherwise valid message, so the refusal turns on who signed and on nothing else.
constexpr char kStrangerKey[] = "2222222222222222222222222222222222222222222222222222222222222222";
// No process runs under this key. Its address merely fills a chain assignment, so that the shard
// belongs to someone else.
constexpr char kOtherMinerKey[] =
    "3333333333333333333333333333333333333333333333333333333333333333";
// Has to parse as an intent id, because envelope dereferences the parse result without checking
// it.
const std::string kOtherIntent = "intent_" + std::string(64, 'b');

constexpr uint64_t kMiB = uint64_t{1} << 20;


// uploadtest::request, with a refused connection as none.
std::optional<Reply> tryRequest(uint16_t port, std::string_view method, std::string_view target,
                                std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
  try {
    return uploadtest::request(port, method, target, std::move(body), std::move(headers));
  } catch (const std::exception&) {
    // Any std::exception ends up here, not just a refused connection. startMiner relies on that
    // while it polls a program that may not be listening yet.
    return std::nullopt;
  }
}

// The answer's JSON object; an empty one when the body is none.
json objectOf(const Reply& r) {
  // With exceptions turned off, bad JSON gives a discarded value, which is no object either.
  // Callers can then use value(name, fallback), which throws on anything but an object; a missing
  // field shows up as the fallback.
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

// A tmpfs of its own, so the miner's data volume is small; unmounted on every way out.
class TmpfsMount {
 public:
  // A failed mount does not throw; it is recorded, so the test can choose between skipping
  // (forbidden) and failing (any other error). Creating the mount point can still throw.
  explicit TmpfsMount(std::string dir, std::string_view size) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    const std::string opts = "size=" + std::string(size) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      // errno is read before any other call can overwrite it. Only a permission error counts as
      // forbidden; a bad size option, for instance, stays a real failure.
      forbidden_ = errno == EPERM || errno == EACCES;
      error_ = std::strerror(errno);
    }
  }
  // Tries a plain unmount first and falls back to a lazy detach, which succeeds even while files
  // are open. It has to happen before the enclosing home directory is removed; a local in the test
  // body is destroyed before the fixture's home_.
  ~TmpfsMount() {
    // A child that is still being reaped may hold it for a moment.
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same directory a second time.
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Root without the right to mount (a container without CAP_SYS_ADMIN).
  bool forbidden() const { return forbidden_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  bool forbidden_ = false;
  std::string error_;
};

// Gives each test its own fake network and home directory and starts the program against them.
// startMiner chooses port_ and endpoint_, so post and get work only after it. The MinerProcess it
// returns is a local of the test and is therefore destroyed before net_ and home_, which the
// program uses.
class UploadE2ETest : public ::testing::Test {
 protected:
  // The minimum stake here is 10^21 wei, the same figure startMiner passes as -stake. Raise one
  // without the other and the miner declares less than the chain asks for.
  void SetUp() override {
    net_.addAccount(bech32Of(kMinerKey), 11, 0, kvl(50));
    net_.setMiningParamsJson(
        R"({"min_miner_stake":"1000000000000000000000","min_miner_capacity_bytes":1000,)"
        R"("reward_capacity_bytes_per_kvl":1000})");
    // A test may point data_ elsewhere, but only before startMiner, which copies it into the
    // arguments.
    data_ = home_.path() + "/data";
  }

  // The program on a fresh loopback port, once its HTTP service answers as this miner. The
  // disk guard is off unless extra turns it on, so the host's free space decides nothing.
  std::unique_ptr<MinerProcess> startMiner(std::vector<std::string> extra = {"-disk-reserve",
                                                                             "0"}) {
    // freePort can only name a port that is free now; another process may take it before the miner
    // binds. Each attempt therefore picks a new port, and only a port found taken leads to another
    // attempt.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      endpoint_ = fmt::format("http://miner.example.net:{}", port_);
      // clang-format off
      std::vector<std::string> args{
          "-gateway", net_.gatewayUrl(), "-chain-rpc", net_.chainRpcUrl(), "-key-stdin",
          "-data", data_, "-addr", fmt::format("127.0.0.1:{}", port_), "-endpoint", endpoint_,
          "-upload-auth", "enforce", "-min-free-disk", "0", "-stake", "1000000000000000000000",
          "-prove-interval", "1m", "-repair=false", "-claim=false",
          "-capacity-scale-interval", "0"};
      // clang-format on
      args.insert(args.end(), extra.begin(), extra.end());
      // The newline completes the one line that -key-stdin reads. extra stands at the end of args,
      // and the flag parser lets a repeated flag overwrite the earlier value, so a test can
      // override the settings above as well as add to them.
      auto p = std::make_unique<MinerProcess>(args, home_.path(), std::string(kMinerKey) + "\n");
      const auto until = std::chrono::steady_clock::now() + 30s;
      bool portTaken = false;
      while (std::chrono::steady_clock::now() < until) {
        // A 200 alone is not enough: whoever won the port might answer /health too. The miner
        // address in the body decides whether this is our process. Other statuses just keep the
        // loop polling.
        if (auto h = tryRequest(port_, "GET", "/health"); h && h->status == 200) {
          const json health = json::parse(h->body, nullptr, false);
          if (health.is_object() && health.value("miner", "") == lowerHexOf(kMinerKey)) {
            return p;
          }
          portTaken = true;  // someone else's service
          break;
        }
        // Matches the program's own log text for a listener that could not run. If that wording
        // changes, a taken port is no longer noticed here and the attempt waits out its 30 seconds
        // and fails.
        if (p->err().find("upload service stopped") != std::string::npos) {
          portTaken = true;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      // A timeout on a port nobody else holds is not retried, since another port would not help.
      // ADD_FAILURE is used because gtest's ASSERT macros need a void function; callers therefore
      // check the returned pointer themselves.
      if (!portTaken) {
        ADD_FAILURE() << "the miner's HTTP service did not come up:\n" << p->err();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free loopback port for the miner";
    return nullptr;
  }

  std::string shardTree() const { return data_ + "/shards"; }
  // A missing tree counts as empty, because the miner may not have created it yet. The walk is
  // recursive and takes regular files of any name, so a leftover staging file is counted just like
  // a shard.
  std::vector<std::string> fileNamesUnderShards() const {
    std::vector<std::string> names;
    if (!fs::exists(shardTree())) return names;
    for (auto& e : fs::recursive_directory_iterator(shardTree())) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    return names;
  }
  size_t filesUnderShards() const { return fileNamesUnderShards().size(); }

  // A chain intent of the owner with (segment 0, shard 0) assigned to minerBech32.
  void putChainIntent(const std::string& intent, const Bytes& data,
                      const std::string& minerBech32) {
    // Calling this again with the same intent id swaps the shard assigned under it, which the
    // full-volume test does between uploads. Segment 0 and shard 0 match the numbers document
    // sends; a change to one needs the other.
    pb::Intent in;
    in.set_intent_id(intent);
    in.set_user(bech32Of(kOwnerKey));
    auto* a = in.add_assignments();
    a->set_miner_address(minerBech32);
    a->set_segment_index(0);
    a->set_shard_index(0);
    a->set_shard_hash(storage::ShardHash(data));
    a->set_shard_size(static_cast<int64_t>(data.size()));
    net_.setIntent(in);
  }

  uploadauth::Envelope envelope(const Bytes& data, uint64_t nonce,
                                const std::string& intent = kIntent, const char* signer = kOwnerKey,
                                int64_t lifetime = 600) {
    uploadauth::UploadMessage msg;
    // The parse results are dereferenced unchecked, so callers must pass a well-formed intent id.
    // Malformed input is tested by editing the finished document instead.
    msg.IntentID = *uploadauth::ParseIntentID(intent);
    msg.ShardHash = *uploadauth::ParseShardHash(storage::ShardHash(data));
    msg.ShardSize = data.size();
    // Names the miner under test even when the chain assigns the shard to another one. The
    // signature is then in order, and the refusal has to come from the assignment.
    msg.Miner = *parseEthAddress(lowerHexOf(kMinerKey));
    msg.Nonce = nonce;
    // A negative lifetime gives an authorization that is already over: -5 signs an expiry five
    // seconds in the past.
    msg.Expiry = static_cast<uint64_t>(unixNow() + lifetime);
    const auto sig = uploadauth::Sign(evmChainId(), key(signer), msg);
    uploadauth::Envelope env;
    env.Signature = "0x" + hexEncode(BytesView(sig.data(), sig.size()));
    // Nonce and expiry travel beside the signature because the miner needs them to rebuild the
    // signed message; the envelope has no room for the intent, hash, size or miner.
    env.Nonce = nonce;
    env.Expiry = msg.Expiry;
    return env;
  }

  // The upload document of the whole shard; chunk, when given, is what data_base64 carries.
  static json document(const Bytes& whole, std::optional<uploadauth::Envelope> env,
                       const std::string& intent = kIntent,
                       std::optional<BytesView> chunk = std::nullopt) {
    // Hash and size describe the whole shard even when data_base64 holds one chunk. The user is
    // written as checksummed hex while the chain intent has the same account in bech32, so an
    // accepted upload also shows that the two spellings are matched.
    json d = {{"intent_id", intent},
              {"user", checksumOf(kOwnerKey)},
              {"segment_id", 0},
              {"shard_index", 0},
              {"shard_id", "s0"},
              {"shard_hash", storage::ShardHash(whole)},
              {"shard_size", whole.size()},
              {"data_base64", base64Encode(chunk ? *chunk : BytesView(whole))}};
    // Without an envelope the auth key is absent altogether, not empty. That serves the
    // missing-authorization case as well as chunks, whose authorization goes in headers.
    if (env) {
      d["auth"] = {{"signature", env->Signature}, {"nonce", env->Nonce}, {"expiry", env->Expiry}};
    }
    return d;
  }

  static std::vector<std::pair<std::string, std::string>> authHeaders(
      const uploadauth::Envelope& env) {
    return {{"X-Korvel-Upload-Signature", env.Signature},
            {"X-Korvel-Upload-Nonce", std::to_string(env.Nonce)},
            {"X-Korvel-Upload-Expiry", std::to_string(env.Expiry)}};
  }

  // Unlike tryRequest, this lets a connection error through as an exception, so a miner that died
  // mid-test is not mistaken for an answer.
  Reply post(std::string_view target, const json& doc,
             std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return uploadtest::request(port_, "POST", target, doc.dump(), std::move(headers));
  }
  Reply get(std::string_view target) const { return uploadtest::request(port_, "GET", target); }

  // Signer and miner must agree on this number, since it is part of the signed domain. startMiner
  // passes no -upload-evm-chain-id, so both sides derive it from the chain id.
  uint64_t evmChainId() const { return config::ForChainID(net_.chainId()).evmChainID; }

  testing::FakeNetwork net_;
  TempDir home_;
  std::string data_;
  uint16_t port_ = 0;
  std::string endpoint_;
};

TEST_F(UploadE2ETest, AuthorizedUploadIsReceiptedByTheMinerAndServedByteExact) {
  // 12305 bytes: three full 4096-byte leaves and a last one of 17, so the short final leaf is
  // covered in hashing, storing and serving.
  const Bytes data = shardBytes(4096 * 3 + 17);
  const std::string root = storage::ShardHash(data);
  putChainIntent(kIntent, data, bech32Of(kMinerKey));
  auto miner = startMiner();
  ASSERT_TRUE(miner);

  const Reply reply = post("/upload", document(data, envelope(data, 1)));
  ASSERT_EQ(reply.status, 201) << reply.body << "\n" << miner->err();
  const json j = reply.json();
  EXPECT_EQ(j["shard_hash"], root);
  EXPECT_EQ(j["sector_commitment"], root);
  EXPECT_EQ(j["shard_size"], data.size());
  EXPECT_EQ(j["leaf_size"], 4096);
  EXPECT_EQ(j["miner_address"], lowerHexOf(kMinerKey));
  EXPECT_EQ(j["miner_endpoint"], endpoint_);
  EXPECT_EQ(j["user"], bech32Of(kOwnerKey));
  EXPECT_NEAR(j["expires_at_unix"].get<int64_t>(), unixNow() + 1800, 10);

  // ethers, not our own code, says who signed the receipt.
  const std::string payload = legacysign::receiptPayload(receiptFrom(j));
  // The payload is rebuilt from the fields of the answer. Had the miner signed other values than
  // it returned, the recovered address would differ from its own.
  auto answer = askEthers({{"op", "recoverPersonalOfKeccak"},
                           {"payload", "0x" + hexEncode(asBytes(payload))},
                           {"sig", j["signature"]}});
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_FALSE(answer->contains("error")) << answer->dump();
  EXPECT_EQ(answer->value("address", ""), checksumOf(kMinerKey));

  // The same shard has to be reachable with the .bin suffix, as a bare hash and with an 0x prefix.
  // The count after the loop shows that one file stands behind the three names.
  for (const std::string& name : {root + ".bin", root, "0x" + root}) {
    const Reply got = get("/shards/" + name + "?intent=" + kIntent);
    ASSERT_EQ(got.status, 200) << name << ": " << got.body;
    EXPECT_EQ(got.headers.at("Content-Type"), "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and not two 12 KB binary
    // strings.
    EXPECT_TRUE(got.body == std::string(data.begin(), data.end())) << name;
  }
  EXPECT_EQ(filesUnderShards(), 1u);

  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(), 0) << miner->err();
}

TEST_F(UploadE2ETest, RefusedUploadsAnswerTheirStatusAndTextAndLeaveNoFile) {
  const Bytes data = shardBytes(5000);
  const std::string root = storage::ShardHash(data);
  putChainIntent(kIntent, data, bech32Of(kMinerKey));
  putChainIntent(kOtherIntent, data, bech32Of(kOtherMinerKey));
  auto miner = startMiner();
  ASSERT_TRUE(miner);

  // The first use passes, so that the second is a replay.
  const auto first = envelope(data, 7);
  ASSERT_EQ(post("/upload", document(data, first)).status, 201) << miner->err();
  // The accepted shard is deleted so that the count starts from zero and a file found later
  // belongs to a refusal. The miner keeps running, so nonce 7 stays spent.
  for (const auto& e : fs::directory_iterator(shardTree())) fs::remove_all(e.path());
  ASSERT_EQ(filesUnderShards(), 0u);

  // The authorization still covers the real hash; only the document's claim is changed.
  auto wrongHash = document(data, envelope(data, 8));
  wrongHash["shard_hash"] = std::string(64, 'c');
  auto malformed = document(data, envelope(data, 9));
  malformed["auth"]["signature"] = "0x1234";
  // The freshly signed cases use their own nonces, 8 to 12, so none of them can fail as a replay
  // by accident. Only the replay case sends first, with nonce 7, again.
  const struct Case {
    std::string name;
    json doc;
    std::string text;  // a trailing "*" matches any rest
  } cases[] = {
      {"wrong hash", wrongHash,
       "shard hash mismatch: got " + std::string(64, 'c') +
           ", want the 4096-byte-leaf Merkle root " + root},
      {"malformed signature", malformed, "upload auth: upload authorization header is malformed"},
      {"expired authorization", document(data, envelope(data, 10, kIntent, kOwnerKey, -5)),
       "upload auth: upload authorization has expired"},
      {"missing authorization", document(data, std::nullopt),
       "upload auth: upload authorization is missing"},
      // Neither the owner nor one of its agent keys.
      {"stranger's signature", document(data, envelope(data, 11, kIntent, kStrangerKey)),
       "upload auth: read agent key " + bech32Of(kStrangerKey) + ": *"},
      {"replayed authorization", document(data, first),
       "upload auth: upload authorization nonce 7 was already used by " + checksumOf(kOwnerKey)},
      {"assigned to another miner", document(data, envelope(data, 12, kOtherIntent), kOtherIntent),
       "chain assignment for segment 0 shard 0 belongs to " + bech32Of(kOtherMinerKey) +
           ", not this miner"},
  };
  for (const auto& c : cases) {
    const Reply r = post("/upload", c.doc);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    const std::string got = objectOf(r).value("error", "");
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.text.substr(0, c.text.size() - 1))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.name;
    }
    // Checked after each case and not once at the end, so a leftover file is blamed on the upload
    // that made it.
    EXPECT_EQ(filesUnderShards(), 0u)
        << c.name << " left " << fmt::format("{}", fmt::join(fileNamesUnderShards(), " "));
  }

  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(), 0) << miner->err();
}

TEST_F(UploadE2ETest, FullDataVolumeAnswers507AndStoresNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the data volume needs root";
  TmpfsMount vol(home_.path() + "/vol", "64m");
  if (vol.forbidden())
    GTEST_SKIP() << "this machine does not let us mount a tmpfs: " << vol.error();
  ASSERT_TRUE(vol.mounted()) << "mount -t tmpfs -o size=64m tmpfs " << vol.dir() << ": "
                             << vol.error();
  // Has to come before startMiner, so that the program measures the small volume and not the
  // host's disk.
  data_ = vol.dir() + "/data";

  // The sizes fit the second half: a 60 MiB reserve on a 64 MiB volume leaves at most 4 MiB, too
  // little for 5 MiB but enough for 256 KiB.
  const Bytes small = shardBytes(256 * 1024, 3);
  const Bytes big = shardBytes(5 * kMiB, 4);
  putChainIntent(kIntent, small, bech32Of(kMinerKey));
  {
    // The reserve the program derives is at least 1 GiB: a 64 MiB volume is low from the start.
    auto miner = startMiner({});
    ASSERT_TRUE(miner);
    // disk_low may turn true only some time after /health answers, so it is polled for up to 200
    // rounds of 20 ms, about four seconds.
    bool low = false;
    for (int i = 0; i < 200 && !low; ++i) {
      low = objectOf(get("/status")).value("disk_low", false);
      if (!low) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(low) << get("/status").body << "\n" << miner->err();
    // This shard would fit into the free space, so the 507 comes from the low-disk state and not
    // from its size.
    const Reply r = post("/upload", document(small, envelope(small, 1)));
    EXPECT_EQ(r.status, 507) << r.body;
    const json j = objectOf(r);
    EXPECT_EQ(j.value("error", ""), "data volume is nearly full; free up space and retry");
    EXPECT_GE(j.value("reserve_bytes", uint64_t{0}), uint64_t{1} << 30);
    EXPECT_GT(j.value("free_bytes", uint64_t{0}), 0u);
    // An upper bound of 64 MiB proves that the figure was read from the tmpfs; the lower bound
    // above catches a missing field, which reads as 0.
    EXPECT_LE(j.value("free_bytes", uint64_t{0}), 64 * kMiB);
    EXPECT_EQ(filesUnderShards(), 0u);

    // The answer comes before the body: here it never does.
    namespace beast = boost::beast;
    boost::asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    // Announces a million bytes and sends one. A miner that waited for the body before checking
    // the disk would never answer.
    boost::asio::write(
        s, boost::asio::buffer(std::string_view(
               "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{")));
    s.expires_after(10s);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> early;
    beast::error_code ec;
    beast::http::read(s, buf, early, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(early.result_int(), 507u);
    EXPECT_EQ(json::parse(early.body(), nullptr, false).value("error", ""),
              "data volume is nearly full; free up space and retry");
    miner->signal(SIGTERM);
    EXPECT_EQ(miner->waitExit(), 0) << miner->err();
  }
  {
    // Not low, but the big shard does not fit above a 60 MiB reserve; the small one does.
    auto miner = startMiner({"-disk-reserve", std::to_string(60 * kMiB)});
    ASSERT_TRUE(miner);
    // The fallback is true, so an answer without the field fails the check instead of passing as
    // not low.
    ASSERT_EQ(objectOf(get("/status")).value("disk_low", true), false) << miner->err();
    // The assignment is switched to the big shard first; otherwise the upload could be refused for
    // its hash and never reach the space check.
    putChainIntent(kIntent, big, bech32Of(kMinerKey));
    const Reply r = post("/upload", document(big, envelope(big, 2)));
    EXPECT_EQ(r.status, 507) << r.body;
    const json j = objectOf(r);
    EXPECT_EQ(j.value("error", ""), "data volume is nearly full; free up space and retry");
    EXPECT_EQ(filesUnderShards(), 0u);

    putChainIntent(kIntent, small, bech32Of(kMinerKey));
    EXPECT_EQ(post("/upload", document(small, envelope(small, 3))).status, 201);
    EXPECT_EQ(filesUnderShards(), 1u);
    miner->signal(SIGTERM);
    EXPECT_EQ(miner->waitExit(), 0) << miner->err();
  }
}

TEST_F(UploadE2ETest, NinthConcurrentUploadIsAnswered429AndTheHeldOnesLeaveNoFile) {
  const Bytes data = shardBytes(3000);
  putChainIntent(kIntent, data, bech32Of(kMinerKey));
  auto miner = startMiner();
  ASSERT_TRUE(miner);

  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<beast::tcp_stream>> held;
  // Headers and the start of a body that never ends.
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{\"intent_id\":\"" +
      kIntent + "\",\"data_base64\":\"AAAA";
  // A held upload that was answered (it met a slot taken by a probe) is replaced; an answer
  // on a held connection is the only data it can ever get.
  auto answered = [](beast::tcp_stream& s) {
    // A zero timeout only asks for the state at this moment. poll also reports hang-ups and
    // errors, so a connection the miner closed counts as answered and is replaced.
    pollfd p{s.socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  int probe = 0;
  for (int round = 0; round < 50 && probe != 429; ++round) {
    // Each round drops the connections that were answered and refills to eight, so the set settles
    // at eight uploads that hold a slot.
    std::erase_if(held, [&](const auto& s) { return answered(*s); });
    while (held.size() < 8) {
      auto s = std::make_unique<beast::tcp_stream>(ioc);
      s->connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
      boost::asio::write(*s, boost::asio::buffer(head));
      held.push_back(std::move(s));
    }
    // Give the held uploads time to take their slots before a probe competes for one.
    std::this_thread::sleep_for(200ms);
    // An empty document is refused at once while a slot is free; 429 says all 8 are held.
    probe = uploadtest::request(port_, "POST", "/upload", "{}").status;
  }
  ASSERT_EQ(probe, 429) << miner->err();
  // Proves that the limit is eight and not lower: with seven slots, one of the held uploads would
  // itself have been answered.
  for (const auto& s : held) ASSERT_FALSE(answered(*s)) << "a held upload was answered";

  const Reply ninth = post("/upload", document(data, envelope(data, 1)));
  EXPECT_EQ(ninth.status, 429) << ninth.body;
  EXPECT_EQ(ninth.json(), json({{"error", "too many concurrent uploads; retry shortly"}}));

  held.clear();  // the held uploads end with a broken body
  // The miner notices the closed connections in its own time, so the probe repeats for up to 250
  // rounds of 20 ms. The 400 that ends it is the ordinary refusal of an empty document.
  for (int i = 0; i < 250 && probe == 429; ++i) {
    probe = uploadtest::request(port_, "POST", "/upload", "{}").status;
    if (probe == 429) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(probe, 400);
  EXPECT_EQ(filesUnderShards(), 0u);
  // The refused ninth spent no nonce: the same upload now goes through.
  EXPECT_EQ(post("/upload", document(data, envelope(data, 1))).status, 201);

  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(), 0) << miner->err();
}

TEST_F(UploadE2ETest, InterruptedChunkedUploadResumesAtTheStagedOffset) {
  // 20603 bytes, sent as 7000, 6000 and a final 7603. None of the cuts falls on a multiple of
  // 4096, so leaves span chunks and the root can only be right if the pieces are joined exactly.
  const Bytes data = shardBytes(4096 * 5 + 123, 9);
  const std::string root = storage::ShardHash(data);
  putChainIntent(kIntent, data, bech32Of(kMinerKey));
  auto miner = startMiner();
  ASSERT_TRUE(miner);
  const BytesView all(data);
  const size_t n1 = 7000, n2 = 6000;
  // No envelope is passed: the first request authorizes the upload through its headers, and the
  // later chunks are accepted without any.
  auto chunkDoc = [&](size_t from, size_t len) {
    return document(data, std::nullopt, kIntent, all.subspan(from, len));
  };
  const std::string resume = "/upload/resume?intent=" + kIntent + "&hash=" + root;

  // The first chunk carries the authorization in the three headers.
  Reply r = post("/upload?offset=0", chunkDoc(0, n1), authHeaders(envelope(data, 1)));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json(), json({{"received", n1}}));
  r = post(fmt::format("/upload?offset={}", n1), chunkDoc(n1, n2));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json(), json({{"received", n1 + n2}}));

  {
    // The third chunk breaks off mid-body: nothing of it is staged.
    namespace beast = boost::beast;
    boost::asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    const std::string body = chunkDoc(n1 + n2, 4000).dump();
    // Content-Length names the full body while only half is sent. The stream closes at the end of
    // this block, and that is the interruption.
    const std::string req =
        fmt::format("POST /upload?offset={} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                    n1 + n2, body.size(), body.substr(0, body.size() / 2));
    boost::asio::write(s, boost::asio::buffer(req));
  }
  r = get(resume);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"received", n1 + n2}}));

  // Offsets below and above the staged size are refused with both numbers.
  for (const size_t wrong : {n1, n1 + n2 + 10}) {
    // With 13000 bytes staged, the offsets tried are 7000 and 13010. The received field in the
    // refusal tells a client where to go on.
    r = post(fmt::format("/upload?offset={}", wrong), chunkDoc(n1 + n2, 100));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json(),
              json({{"error", fmt::format("resume offset {} does not match the {} bytes already "
                                          "received",
                                          wrong, n1 + n2)},
                    {"received", n1 + n2}}));
  }
  EXPECT_EQ(get(resume).json(), json({{"received", n1 + n2}}));

  r = post(fmt::format("/upload?offset={}&final=1", n1 + n2),
           chunkDoc(n1 + n2, data.size() - n1 - n2));
  ASSERT_EQ(r.status, 201) << r.body << "\n" << miner->err();
  EXPECT_EQ(r.json()["shard_hash"], root);
  EXPECT_EQ(r.json()["sector_commitment"], root);
  EXPECT_EQ(r.json()["shard_size"], data.size());

  const Reply got = get("/shards/" + root + ".bin?intent=" + kIntent);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.body == std::string(data.begin(), data.end()));
  // Only the shard itself is left: no staging or owner file.
  EXPECT_EQ(fileNamesUnderShards(), std::vector<std::string>{root + ".bin"});
  // Finishing the upload also clears its staged state, so the same query starts again from zero.
  EXPECT_EQ(get(resume).json(), json({{"received", 0}}));

  miner->signal(SIGTERM);
  EXPECT_EQ(miner->waitExit(), 0) << miner->err();
}

}  // namespace
}  // namespace korvel::miner
