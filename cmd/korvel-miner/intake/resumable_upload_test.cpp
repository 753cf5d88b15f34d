/*
 * Checks resumable uploads at two levels: HTTP requests to a running miner, and direct calls to
 * its ResumableUploads object where a test needs another client identity or a bare chunk write.
 * The tests share one shard, cut into ranges by chunkDoc, and compare the answers with what is
 * left on disk. The chain intent is set before uploads that have to pass authorization or
 * acceptance. In the HTTP tests the first chunk carries an envelope and later ones rely on the
 * owner binding.
 */
#include "cmd/korvel-miner/intake/resumable_upload.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cmd/korvel-miner/intake/upload_test_fixture.h"

namespace korvel::miner {
namespace {

using uploadtest::Fixture;
using uploadtest::kIntent;
using uploadtest::request;
using uploadtest::shardBytes;

// The shard is 3 * 4096 + 100 = 12388 bytes, so it is not a whole number of 4096-byte blocks and
// leaves room for several uneven chunks.
class ResumableUploadTest : public Fixture {
 protected:
  // The chunk [from, to) of data as an upload document.
  std::string chunkDoc(const Bytes& data, size_t from, size_t to,
                       std::optional<uploadauth::Envelope> env = std::nullopt) {
    auto d = document(data, env);
    // Only the payload is cut down. The document still states the size and hash of the whole
    // shard, which the server needs for its limit and for the final check.
    d["data_base64"] = base64Encode(BytesView(data).subspan(from, to - from));
    return d.dump();
  }
  // Repeats the store's on-disk layout by hand, so it must change together with the store's
  // staging names.
  std::string stagingPath() const {
    return miner->shardDir() + "/" + kIntent + "/" + storage::ShardHash(data_) + ".bin.part";
  }
  Bytes data_ = shardBytes(3 * 4096 + 100);
};

TEST_F(ResumableUploadTest, InterruptedUploadResumesAtTheStagedOffsetAndAssembles) {
  net.setIntent(chainIntent(data_));
  const std::string hash = storage::ShardHash(data_);
  auto r =
      request(port(), "POST", "/upload?offset=0", chunkDoc(data_, 0, 5000, envelope(data_, 1)));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json()["received"], 5000);
  // Sent without an envelope: it is let in because it comes from the address that the first chunk
  // bound.
  r = request(port(), "POST", "/upload?offset=5000", chunkDoc(data_, 5000, 9000));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json()["received"], 9000);

  // The connection broke: the uploader asks where to go on.
  r = request(port(), "GET", "/upload/resume?intent=" + kIntent + "&hash=" + hash);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["received"], 9000);

  // A chunk at the wrong offset names both numbers.
  r = request(port(), "POST", "/upload?offset=8000", chunkDoc(data_, 8000, 9500));
  // The staging holds 9000 bytes, so 8000 would overwrite the last 1000. The refusal changes
  // nothing, and the final chunk below still continues at 9000.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], "resume offset 8000 does not match the 9000 bytes already received");
  EXPECT_EQ(r.json()["received"], 9000);
  // Offset 0 needs an envelope to get past authorization. The owner is the same, so the 9000 bytes
  // are kept and the offset test refuses the chunk.
  r = request(port(), "POST", "/upload?offset=0", chunkDoc(data_, 0, 10, envelope(data_, 2)));
  EXPECT_EQ(r.status, 409) << r.body;

  // The last 3388 bytes bring the file to 12388, the stated size, so the staged bytes go on to
  // acceptance.
  r = request(port(), "POST", "/upload?offset=9000&final=true",
              chunkDoc(data_, 9000, data_.size()));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["shard_hash"], hash);
  EXPECT_EQ(r.json()["sector_commitment"], hash);
  // Acceptance must leave neither the staging file nor its owner file behind.
  EXPECT_FALSE(std::filesystem::exists(stagingPath()));
  EXPECT_FALSE(std::filesystem::exists(stagingPath() + ".part.owner"));
  // Reading the shard back proves that the three chunks were joined in order.
  const auto got = request(port(), "GET", "/shards/" + hash + "?intent=" + kIntent);
  EXPECT_EQ(got.body, std::string(data_.begin(), data_.end()));
}

TEST_F(ResumableUploadTest, TheIntentDirectoryAStagedUploadMakesIsSynced) {
  net.setIntent(chainIntent(data_));
  // Created before the first request so that it sees the sync made when the intent directory is
  // created.
  DirSyncCounter syncs;
  auto r =
      request(port(), "POST", "/upload?offset=0", chunkDoc(data_, 0, 5000, envelope(data_, 1)));
  ASSERT_EQ(r.status, 202) << r.body;
  // Exactly one: binding the owner creates and syncs the directory, and the chunk write then finds
  // it present and does not sync again.
  EXPECT_EQ(syncs.count(miner->shardDir()), 1u);
  r = request(port(), "POST", "/upload?offset=5000&final=true",
              chunkDoc(data_, 5000, data_.size()));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(syncs.count(miner->shardDir() + "/" + kIntent), 1u);  // the shard's rename
}

TEST_F(ResumableUploadTest, OwnerFileBindsTheStagingToTheClient) {
  net.setIntent(chainIntent(data_));
  ASSERT_EQ(request(port(), "POST", "/upload?offset=0", chunkDoc(data_, 0, 100, envelope(data_, 1)))
                .status,
            202);
  // The staging name already ends in .part, and the owner file adds .part.owner to that full name.
  std::ifstream in(stagingPath() + ".part.owner");
  std::string owner((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(owner, "ip:127.0.0.1");
  struct stat st {};
  ASSERT_EQ(::stat((stagingPath() + ".part.owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another client (as the store sees it) is refused.
  auto& resumable = server->core().resumable;
  // The core object is called directly because requests sent by this test all come from 127.0.0.1.
  auto doc = decodeUploadRequest(chunkDoc(data_, 100, 200));
  ASSERT_TRUE(doc);
  const Bytes chunk(data_.begin() + 100, data_.begin() + 200);
  // Offset 100 is the correct next offset, so the owner is the only thing that can cause the
  // refusal.
  auto r =
      resumable.acceptUploadChunkWith(Context(), "ip:10.9.9.9", chunk, 100, false, false, *doc);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "shard \"" + storage::ShardHash(data_) + "\" of intent \"" + kIntent +
                                 "\" is being uploaded by another client");
  // The refused client must not have added to the first client's bytes.
  EXPECT_EQ(resumable.partialSize(kIntent, storage::ShardHash(data_)), 100);
}

TEST_F(ResumableUploadTest, ChunkFailuresAnswer400WithReceived) {
  net.setIntent(chainIntent(data_));
  // Past the stated size.
  auto big = document(data_, envelope(data_, 1));
  // One byte more than the document states: 12389 against a limit of 12388.
  big["data_base64"] = base64Encode(shardBytes(data_.size() + 1));
  auto r = request(port(), "POST", "/upload?offset=0", big.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.json()["error"],
      fmt::format("staged upload would exceed the {}-byte limit for this shard", data_.size()))
      << r.body;

  r = request(port(), "POST", "/upload?offset=abc", chunkDoc(data_, 0, 10));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "invalid offset");

  // A final chunk that leaves the staged length short of the stated size discards the staging.
  ASSERT_EQ(request(port(), "POST", "/upload?offset=0", chunkDoc(data_, 0, 100, envelope(data_, 2)))
                .status,
            202);
  // 100 + 100 staged bytes are far short of 12388. The flag is written as 1 here and as true
  // elsewhere; both mean final.
  r = request(port(), "POST", "/upload?offset=100&final=1", chunkDoc(data_, 100, 200));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"],
            fmt::format("shard size mismatch: received 200 of {} bytes", data_.size()));
  // Reports the length that was found, although the staging has been discarded by then.
  EXPECT_EQ(r.json()["received"], 200);
  EXPECT_FALSE(std::filesystem::exists(stagingPath()));

  // Offset 0 with final is a whole upload; its failure is still 400.
  auto wrong = nlohmann::json::parse(chunkDoc(data_, 0, data_.size(), envelope(data_, 3)));
  // The payload is complete but the stated hash is not its own, so the failure comes from the
  // ordinary acceptance and not from staging.
  wrong["shard_hash"] = std::string(64, 'c');
  r = request(port(), "POST", "/upload?offset=0&final=1", wrong.dump());
  EXPECT_EQ(r.status, 400);

  r = request(port(), "GET", "/upload/resume?intent=" + kIntent);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "intent and hash are required");
  // An unknown shard is not an error when asking where to resume; it answers 0, the offset to
  // start from.
  r = request(port(), "GET", "/upload/resume?intent=" + kIntent + "&hash=" + std::string(64, 'e'));
  EXPECT_EQ(r.json()["received"], 0);
}

// Later chunks carry no authorization: for a shard nobody started, they must not leave
// directories or owner files behind, whatever names they give.
TEST_F(ResumableUploadTest, LaterChunkOfAnUnstartedShardLeavesNothing) {
  // Five different intent names, since each one could leave its own directory if the owner were
  // bound before the offset was refused.
  for (int i = 0; i < 5; ++i) {
    auto d = nlohmann::json::parse(chunkDoc(data_, 0, 10));
    d["intent_id"] = "junk" + std::to_string(i);
    const auto r = request(port(), "POST", "/upload?offset=7", d.dump());
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json()["error"], "resume offset 7 does not match the 0 bytes already received");
    EXPECT_EQ(r.json()["received"], 0);
  }
  // Both outcomes are fine, as the shards directory itself may not have been created yet.
  EXPECT_TRUE(std::filesystem::is_empty(miner->shardDir()) ||
              !std::filesystem::exists(miner->shardDir()));
}

TEST_F(ResumableUploadTest, WriteChunkLimitsAndKeys) {
  auto& resumable = server->core().resumable;
  // The store gives no staging path for an empty hash, and that is how the write is refused.
  auto w = resumable.writeChunk(kIntent, "", 0, shardBytes(10), 0);
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->text(), "refusing to stage shard \"\" for intent \"" + kIntent + "\"");
  const std::string hash(64, 'a');
  // 10 bytes against a limit of 8. The next write at offset 0 succeeds, which also shows that this
  // refusal left no bytes behind.
  w = resumable.writeChunk(kIntent, hash, 0, shardBytes(10), 8);
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->text(), "staged upload would exceed the 8-byte limit for this shard");
  // A limit of 0 means the general cap, not that nothing may be written.
  w = resumable.writeChunk(kIntent, hash, 0, shardBytes(10), 0);
  EXPECT_FALSE(w.error);
  EXPECT_EQ(w.count, 10);
  w = resumable.writeChunk(kIntent, hash, 3, shardBytes(10), 0);
  ASSERT_TRUE(w.error);
  // The detail has to survive inside the error, so that callers can read both numbers without the
  // text.
  const auto* mm = w.error->find<OffsetMismatch>();
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->Want, 3);
  EXPECT_EQ(mm->Have, 10);
  EXPECT_EQ(w.count, 10);
}

// Later chunks are tied to the client that passed the first chunk's check, so the first chunk
// must carry its envelope.
TEST_F(ResumableUploadTest, EnforcedFirstChunkNeedsItsEnvelope) {
  net.setIntent(chainIntent(data_));
  const auto r = request(port(), "POST", "/upload?offset=0", chunkDoc(data_, 0, 100));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "upload auth: upload authorization is missing");
  EXPECT_EQ(r.json()["received"], 0);
  // Authorization runs before the owner is bound, so a refused first chunk creates no file at all.
  EXPECT_EQ(filesUnderShards(), 0u);
}

// A first chunk from a second client: under enforce it takes the shard over and starts afresh;
// otherwise the shard stays with the client that staged it.
TEST_F(ResumableUploadTest, FirstChunkOfASecondClient) {
  const std::string hash = storage::ShardHash(data_);
  const std::string refused =
      "shard \"" + hash + "\" of intent \"" + kIntent + "\" is being uploaded by another client";
  struct Case {
    std::string mode;
    std::string wantError;  // empty: taken over
  };
  for (const auto& c : std::vector<Case>{{"enforce", ""}, {"shadow", refused}, {"off", refused}}) {
    startMiner(c.mode, true);
    net.setIntent(chainIntent(data_));
    auto& resumable = server->core().resumable;
    auto doc = decodeUploadRequest(chunkDoc(data_, 0, 100, envelope(data_, 1)));
    ASSERT_TRUE(doc);
    const Bytes part(data_.begin(), data_.begin() + 100);
    // authorized is false, so the call goes through the authorization check of the mode under
    // test.
    auto r = resumable.acceptUploadChunkWith(Context(), "ip:1.1.1.1", part, 0, false, false, *doc);
    ASSERT_FALSE(r.error) << c.mode << ": " << r.error->text();
    auto doc2 = decodeUploadRequest(chunkDoc(data_, 0, 50, envelope(data_, 2)));
    ASSERT_TRUE(doc2);
    // Shorter than the first client's 100 bytes, so the final size tells the outcomes apart: 50 if
    // replaced, 100 if kept.
    const Bytes part2(data_.begin(), data_.begin() + 50);
    r = resumable.acceptUploadChunkWith(Context(), "ip:2.2.2.2", part2, 0, false, false, *doc2);
    if (c.wantError.empty()) {
      ASSERT_FALSE(r.error) << c.mode << ": " << r.error->text();
      EXPECT_EQ(r.received, 50);
      EXPECT_EQ(resumable.stagingOwner(kIntent, hash), "ip:2.2.2.2");
      EXPECT_EQ(resumable.partialSize(kIntent, hash), 50);
    } else {
      ASSERT_TRUE(r.error) << c.mode;
      EXPECT_EQ(r.error->text(), c.wantError);
      // The owner refusal comes before the staged size is looked at, so the second client is told
      // 0 and not 100.
      EXPECT_EQ(r.received, 0);
      EXPECT_EQ(resumable.stagingOwner(kIntent, hash), "ip:1.1.1.1") << c.mode;
      EXPECT_EQ(resumable.partialSize(kIntent, hash), 100) << c.mode;
    }
  }
}

}  // namespace
}  // namespace korvel::miner
