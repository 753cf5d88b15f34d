/*
 * Tests intake from the hash and JSON functions up to whole uploads over HTTP and libp2p. The
 * fixture starts a miner before each of its tests, and tests that expect a decision about the
 * uploader or the assignment first place an intent in the fake network. Expected roots are
 * computed from the same generated bytes that are sent, so a change to the pattern needs no new
 * constants.
 */
#include "cmd/korvel-miner/intake/upload_intake.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "util/unique_fd.h"

namespace korvel::miner {
namespace {

using uploadtest::Fixture;
using uploadtest::kIntent;
using uploadtest::request;
using uploadtest::shardBytes;

// 9000 bytes make three leaves of 4096, 4096 and 808 bytes, so the root covers a tree with a short
// last leaf. The accepted forms must return the root as computed, not as it was stated.
TEST(ResolveShardHash, StatedForms) {
  const Bytes data = shardBytes(9000);
  const std::string root = storage::ShardHash(data);
  std::string upper = root;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& stated : {std::string(), root, "0x" + root, "0X" + upper}) {
    auto r = resolveShardHash(stated, data);
    ASSERT_TRUE(r) << stated;
    EXPECT_EQ(*r, root);
  }
  // The refusal shows the stated hash after normalizing, so "0xABC" comes back as "abc".
  auto bad = resolveShardHash("0xABC", data);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "shard hash mismatch: got abc, want the 4096-byte-leaf Merkle root " + root);
}

// The accepted document mixes key case, an unknown array and a null member. Its negative size
// passes the decoder, since acceptance is what treats sizes of zero or less as unstated. Among the
// refused ones, 4294967296 is 2^32, one past the largest 32-bit value.
TEST(DecodeUploadRequest, MembersAndTypes) {
  auto d = decodeUploadRequest(
      R"({"Intent_ID":"i","segment_id":3,"shard_index":2,"shard_size":-5,"unknown":[1],)"
      R"("auth":{"signature":"0x00","nonce":7,"expiry":9},"shard_cid":null})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->intentId, "i");
  EXPECT_EQ(d->segmentId, 3);
  EXPECT_EQ(d->shardIndex, 2);
  EXPECT_EQ(d->shardSize, -5);
  ASSERT_TRUE(d->auth);
  EXPECT_EQ(d->auth->Nonce, 7u);
  for (const char* bad :
       {R"({"segment_id":"3"})", R"({"shard_index":1.5})", R"({"segment_id":4294967296})",
        R"({"intent_id":5})", R"([1])", R"({"auth":"x"})", "{"}) {
    EXPECT_FALSE(decodeUploadRequest(bad)) << bad;
  }
}

class UploadIntakeTest : public Fixture {};

// The envelope signs the real root and 5000 bytes, while the document states neither and carries
// no "auth" member. The answer must show the computed root, size and CID.
TEST_F(UploadIntakeTest, EnvelopeFromHeadersEmptyHashAndUnstatedSize) {
  const Bytes data = shardBytes(5000);
  net.setIntent(chainIntent(data));
  const auto env = envelope(data, 1);
  auto doc = document(data, std::nullopt);
  doc["shard_hash"] = "";
  doc["shard_size"] = 0;
  const auto r = request(port(), "POST", "/upload", doc.dump(),
                         {{"X-Korvel-Upload-Signature", env.Signature},
                          {"X-Korvel-Upload-Nonce", std::to_string(env.Nonce)},
                          {"X-Korvel-Upload-Expiry", std::to_string(env.Expiry)}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["shard_hash"], storage::ShardHash(data));
  EXPECT_EQ(r.json()["shard_size"], 5000);
  EXPECT_EQ(r.json()["shard_cid"], rawCIDForBytes(data));
}

// The signature and expiry are those of a good envelope. One unreadable header must drop the whole
// envelope, so the answer is that authorization is missing and not that a signature is wrong.
TEST_F(UploadIntakeTest, MalformedNonceHeaderMeansNoAuthorization) {
  const Bytes data = shardBytes(100);
  net.setIntent(chainIntent(data));
  const auto env = envelope(data, 1);
  const auto r = request(port(), "POST", "/upload", document(data, std::nullopt).dump(),
                         {{"X-Korvel-Upload-Signature", env.Signature},
                          {"X-Korvel-Upload-Nonce", "twelve"},
                          {"X-Korvel-Upload-Expiry", std::to_string(env.Expiry)}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "upload auth: upload authorization is missing");
}

// The gateway's own record of the intent decides without a chain endpoint, and with one when
// the chain's slot names this miner but no shard hash.
TEST_F(UploadIntakeTest, GatewayRecordDecidesTheUpload) {
  const Bytes data = shardBytes(3000);
  struct Case {
    std::string name;
    bool withChain;
    std::function<void(storagepb::Intent&)> change;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no chain, assigned here", false, [](storagepb::Intent&) {}, 201, ""},
      {"no chain, assigned elsewhere", false,
       [](storagepb::Intent& in) {
         // The owner's address is well formed but is not the miner's, so the refusal comes from
         // the comparison and not from parsing.
         in.mutable_assignments(0)->set_miner_address(bech(uploadtest::kOwnerKey));
       },
       400, "upload shard is not assigned to this storage node"},
      {"no chain, other shard hash", false,
       [](storagepb::Intent& in) {
         // 64 hex digits have the length of a real root, so this tests a differing hash and not a
         // malformed one.
         in.mutable_assignments(0)->set_shard_hash(std::string(64, 'c'));
       },
       400, "upload shard hash does not match assignment"},
      {"chain slot without a hash", true,
       [](storagepb::Intent& in) { in.mutable_assignments(0)->clear_shard_hash(); }, 201, ""},
  };
  for (const auto& c : cases) {
    // Replaces the miner that SetUp started. Mode "off" is needed because these documents carry no
    // envelope.
    startMiner("off", c.withChain);
    storagepb::Intent in = chainIntent(data);
    c.change(in);
    net.setIntent(in);
    // The fake network and its counter last through all the cases, so the count is taken before
    // each request and only the difference is compared. One upload must read the intent from the
    // gateway once, with or without a chain.
    const size_t reads = net.countRequests(testing::Face::Gateway, "GET", "/intents/");
    const auto r = request(port(), "POST", "/upload", document(data, std::nullopt).dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 201) {
      EXPECT_EQ(r.json()["shard_hash"], storage::ShardHash(data)) << c.name;
    } else {
      EXPECT_EQ(r.json()["error"], c.error) << c.name;
    }
    EXPECT_EQ(net.countRequests(testing::Face::Gateway, "GET", "/intents/") - reads, 1u) << c.name;
  }
}

// The body is well-formed JSON of 64 MiB plus 16 bytes of key, quotes and braces, so the refusal
// comes from its length and not from its syntax.
TEST_F(UploadIntakeTest, BodyOverTheCapIsInvalidJson) {
  std::string body = "{\"intent_id\":\"" + std::string(64 * 1024 * 1024, 'x') + "\"}";
  const auto r = request(port(), "POST", "/upload", std::move(body));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "invalid JSON body");
}

// Bytes a libp2p upload wrote to a partial file as they arrived: committed as the shard when
// the checks pass (the same file, not a second write), written again by acceptance when the
// file missed some of them, and removed when the upload is refused.
TEST_F(UploadIntakeTest, Libp2pBytesWrittenOnArrivalAreCommittedOrRemoved) {
  const Bytes data = shardBytes(9000);
  net.setIntent(chainIntent(data));
  auto& core = server->core();
  const ShardStore store(miner->shardDir());
  // Partial files are told from stored shards by the "upload-" prefix of their names in the
  // store's directory.
  const auto partials = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(store.dir())) {
      if (e.path().filename().string().starts_with("upload-")) found.push_back(e.path());
    }
    return found;
  };
  struct Case {
    const char* name;
    size_t arrived;  // bytes the sink took
    bool otherHash;  // the document names another shard
    bool stored;
    bool sameFile;
  };
  const std::vector<Case> cases = {{"whole", data.size(), false, true, true},
                                   {"short", 4000, false, true, false},
                                   {"refused", data.size(), true, false, false}};
  uint64_t nonce = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case stored, so that the shard read back below was put there by this
    // case. On the first pass there is no file, and remove then just returns false.
    std::filesystem::remove(store.shardPath(kIntent, storage::ShardHash(data)));
    // A new nonce for each case keeps the cases from depending on how a used nonce is treated.
    auto meta = document(data, envelope(data, nonce++));
    meta.erase("data_base64");
    // Seed 7 gives other bytes of the same length, so the size agrees and the hash test is what
    // refuses.
    if (c.otherHash) meta["shard_hash"] = storage::ShardHash(shardBytes(9000, 7));
    auto sink = core.p2pArrivalSink();
    ASSERT_NE(sink, nullptr);
    const BytesView arriving = BytesView(data).first(c.arrived);
    // Two writes show that the partial file grows over calls. In the "short" case they are 1000
    // and 3000 bytes of 9000, while p2pUpload still gets all the data.
    sink->write(arriving.first(1000));
    sink->write(arriving.subspan(1000));
    const auto written = partials();
    ASSERT_EQ(written.size(), 1u);
    // Held open, so that its inode is not reused and tells whether it became the shard.
    const UniqueFd early(::open(written[0].c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(early.get(), 0);
    auto answer = core.p2pUpload(Context(), "12D3KooWpeer", true, meta.dump(), data, 0, true,
                                 nullptr, sink.get());
    ASSERT_EQ(answer.has_value(), c.stored) << (answer ? *answer : answer.error().text());
    // Holds for all three outcomes: commit, rewrite and refusal leave no partial name behind.
    EXPECT_TRUE(partials().empty());
    if (!c.stored) {
      EXPECT_TRUE(answer.error().text().starts_with("shard hash mismatch"))
          << answer.error().text();
      continue;
    }
    const std::string path = store.shardPath(kIntent, storage::ShardHash(data));
    EXPECT_EQ(*store.readShard(kIntent, storage::ShardHash(data)), data);
    struct stat arrived {
    }, stored{};
    // fstat follows the open file even after its name is gone. If the partial file became the
    // shard, the inodes match and one link remains; if it was dropped and the bytes written again,
    // the inodes differ and the link count is 0.
    ASSERT_EQ(::fstat(early.get(), &arrived), 0);
    ASSERT_EQ(::stat(path.c_str(), &stored), 0);
    EXPECT_EQ(arrived.st_ino == stored.st_ino, c.sameFile);
    EXPECT_EQ(arrived.st_nlink, c.sameFile ? 1u : 0u);
  }
}

}  // namespace
}  // namespace korvel::miner

namespace korvel::miner {
namespace {

// The same document with the same nonce goes first to p2pAuthorize and then to p2pUpload, and both
// must accept it.
TEST_F(UploadIntakeTest, Libp2pRoadRefusesInlineDataAndStoresThroughTheSameSteps) {
  const Bytes data = shardBytes(6000);
  net.setIntent(chainIntent(data));
  auto& core = server->core();
  auto withData = document(data, envelope(data, 1));
  auto r = core.p2pAuthorize(Context(), withData.dump(), 6000, 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload document must not carry data_base64 over p2p");
  auto meta = document(data, envelope(data, 2));
  // Over libp2p the bytes are passed beside the document, so the member must be absent.
  meta.erase("data_base64");
  ASSERT_TRUE(core.p2pAuthorize(Context(), meta.dump(), 6000, 0, true));
  auto answer = core.p2pUpload(Context(), "12D3KooWpeer", true, meta.dump(), data, 0, true);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(nlohmann::json::parse(*answer)["shard_hash"], storage::ShardHash(data));
  EXPECT_EQ(miner->metrics().uploadsOK(), 0u);  // the libp2p road is not counted here
  auto bad = core.p2pAuthorize(Context(), "{", 10, 0, true);
  // Only the start of the text is compared, because the rest comes from the JSON decoder.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid upload document: "));
}

}  // namespace
}  // namespace korvel::miner
