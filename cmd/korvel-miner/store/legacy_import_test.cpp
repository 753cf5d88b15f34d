/*
 * Runs the import against real temporary directories and checks the resulting files, the exact log
 * line and the error texts. Blocks are named by cidOf from their content, and the expected shard
 * key is the hex sha2-256 of the same content, so the tests also tie the CID decoding to the
 * store's file names.
 */
#include "cmd/korvel-miner/store/legacy_import.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "crypto/sha256.h"
#include "libp2p/multiformats/cid.h"
#include "util/hex.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

namespace fs = std::filesystem;
using testdir::exists;
using testdir::readText;
using testdir::TempDir;
using testdir::writeText;

std::string cidOf(std::string_view content) {
  return libp2p::Cid::rawSha256(asBytes(content)).toString();
}

// One directory holds a case for each way through the loop, then the import runs twice over it.
TEST(LegacyImport, CopiesBlocksOnceAndSkipsTheRest) {
  TempDir tmp;
  ShardStore store(tmp / "data/shards");
  fs::create_directories(store.dir());
  const std::string legacy = tmp / "old";
  const std::string blocks = legacy + "/blocks";

  writeText(blocks + "/" + cidOf("first shard") + ".block", "first shard");
  writeText(blocks + "/" + cidOf("second") + ".block", "second");
  // Already present: skipped, and the stored file is left alone.
  writeText(store.legacyShardPath(hexEncode(sha256(asBytes("second")))), "stored");
  // A sha2-512 multihash.
  const std::string sha512Cid =
      libp2p::Cid::v1(0x55, libp2p::Multihash::wrap(0x13, Bytes(64, 7))).toString();
  writeText(blocks + "/" + sha512Cid + ".block", "x");
  // Has the right ending but does not parse as a CID, so it counts as skipped.
  writeText(blocks + "/not-a-cid.block", "x");
  // Without the .block ending an entry is passed over before any counting.
  writeText(blocks + "/notes.txt", "not counted");
  fs::create_directories(blocks + "/" + cidOf("dir") + ".block");  // a directory: not counted

  LogCapture logs;
  ASSERT_TRUE(importLegacyBlocks(Context(), store, legacy));
  // The 3 skipped are the shard already stored, the sha2-512 CID and not-a-cid; the text file and
  // the directory appear in neither number.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "legacy import: 1 shards copied, 3 skipped (dir " + blocks + ")"});
  const std::string key = hexEncode(sha256(asBytes("first shard")));
  EXPECT_EQ(readText(store.legacyShardPath(key)), "first shard");
  EXPECT_EQ(readText(store.legacyShardPath(hexEncode(sha256(asBytes("second"))))), "stored");
  // An empty intent gives no intent path, so this read reaches the flat file through the fallback.
  auto found = store.readShard("", key);
  ASSERT_TRUE(found);
  EXPECT_EQ(toString(*found), "first shard");
  // The atomic write must have renamed its partial file away.
  for (const auto& e : fs::directory_iterator(store.dir())) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }

  LogCapture again;
  // Now the first shard is present too, which makes 0 copied and 4 skipped. The trailing slash
  // must not show up in the logged directory.
  ASSERT_TRUE(importLegacyBlocks(Context(), store, legacy + "/"));
  EXPECT_EQ(
      again.messages(),
      std::vector<std::string>{"legacy import: 0 shards copied, 4 skipped (dir " + blocks + ")"});
}

TEST(LegacyImport, Failures) {
  TempDir tmp;
  ShardStore store(tmp / "shards");
  auto missing = importLegacyBlocks(Context(), store, tmp / "old");
  ASSERT_FALSE(missing);
  const std::string blocks = tmp / "old/blocks";
  EXPECT_EQ(missing.error().text(),
            "read " + blocks + ": open " + blocks + ": no such file or directory");

  // The context is looked at only when a block is reached, so the cancellation case needs at least
  // one block.
  writeText(blocks + "/" + cidOf("a") + ".block", "a");
  std::stop_source stop;
  stop.request_stop();
  auto canceled = importLegacyBlocks(Context(stop.get_token()), store, tmp / "old");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().text(), "context canceled");

  // No shard directory to write into: the write failure ends the import.
  auto unwritable = importLegacyBlocks(Context(), store, tmp / "old");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().text().starts_with("open " + store.dir() + "/"))
      << unwritable.error().text();
}

}  // namespace
}  // namespace korvel::miner
