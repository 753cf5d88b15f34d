#include "cmd/korvel-miner/shard_network/shard_fetcher.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "p2pnet/hash_behind.h"
#include "p2pnet/shard_cid.h"
#include "p2pnet/verify_shard.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {

namespace {

// Below this the hand-off to a helper costs more than it saves.
constexpr uint64_t kMinSplit = 256 * 1024;

// The right half of a split read, run by whichever thread claims it first.
struct RightHalf {
  std::atomic<bool> claimed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Result<size_t> read = size_t{0};
  std::string root;
};

Result<size_t> readHashed(const ShardStore::OpenShard& file, uint64_t offset,
                          std::span<uint8_t> out, std::string& root) {
  storage::ShardHasher tree;
  auto n =
      ShardStore::readRange(file, offset, out, [&tree](BytesView piece) { tree.update(piece); });
  root = tree.finish().root;
  return n;
}

// Halvings of a read by hash alone: up to four parts of the tree are read and hashed at once.
constexpr int kSplitDepth = 2;

// The root of the bytes at offset read into out, split along the tree into parts read at once
// (depth halvings at most); none when the file turned out shorter than it was when opened.
Result<std::optional<std::string>> readSplit(const ShardStore::OpenShard& file, uint64_t offset,
                                             std::span<uint8_t> out, int depth,
                                             p2pnet::WorkerPool& helpers) {
  const uint64_t split = storage::shardSplit(out.size());
  if (depth == 0 || split < kMinSplit) {
    std::string root;
    auto n = readHashed(file, offset, out, root);
    if (!n) return fail(n.error());
    if (*n != out.size()) return std::optional<std::string>();
    return std::optional(std::move(root));
  }
  auto right = std::make_shared<RightHalf>();
  const std::span<uint8_t> rightOut = out.subspan(split);
  auto runRight = [&file, &helpers, rightOut, offset, split, depth](RightHalf& r) {
    auto root = readSplit(file, offset + split, rightOut, depth - 1, helpers);
    if (!root) {
      r.read = fail(root.error());
    } else if (*root) {
      r.read = rightOut.size();
      r.root = std::move(**root);
    } else {
      r.read = size_t{0};
    }
  };
  // A queued job that runs after this call returned finds the half claimed and touches only
  // the shared state.
  helpers.post([right, runRight] {
    if (right->claimed.exchange(true)) return;
    runRight(*right);
    {
      std::lock_guard lock(right->mu);
      right->done = true;
    }
    right->cv.notify_one();
  });
  auto left = readSplit(file, offset, out.first(split), depth - 1, helpers);
  if (!right->claimed.exchange(true)) {
    runRight(*right);
  } else {
    std::unique_lock lock(right->mu);
    right->cv.wait(lock, [&] { return right->done; });
  }
  if (!left) return fail(left.error());
  if (!right->read) return fail(right->read.error());
  if (!*left || *right->read != rightOut.size()) return std::optional<std::string>();
  return std::optional(storage::joinShardHalves(**left, right->root, out.size()));
}

// A stored shard's check, run on a helper right behind its read.
struct CheckBehind {
  CheckBehind(const uint8_t* data, std::string_view hash, std::string_view cid)
      : verifier(hash, cid), hashing(data, [this](BytesView piece) { verifier.update(piece); }) {}
  p2pnet::ShardVerifier verifier;
  p2pnet::HashBehind hashing;
};

// The shard read into out on this thread while a helper checks what has been read.
Result<size_t> readCheckedBehind(const ShardStore::OpenShard& file, std::span<uint8_t> out,
                                 CheckBehind& check, std::shared_ptr<const void> owner,
                                 p2pnet::WorkerPool& helpers) {
  const uint8_t* data = out.data();
  check.hashing.start(std::move(owner), helpers);
  uint64_t read = 0;
  auto n = ShardStore::readRange(file, 0, out, [&](BytesView piece) {
    read = static_cast<uint64_t>(piece.data() + piece.size() - data);
    check.hashing.filled(read);
  });
  check.hashing.finish(read);
  return n;
}

}  // namespace

Result<p2pnet::FetchedShard> readCheckedShard(const ShardStore& store, ShardBufferPool& pool,
                                              std::string_view hash, std::string_view cid,
                                              std::string_view intent,
                                              p2pnet::WorkerPool* helpers) {
  auto key = p2pnet::shardLookupKey(hash, cid);
  if (!key) return fail(key.error());
  if (key->empty()) return fail("shard request needs a hash or a sha2-256 cid");
  auto file = store.openShard(intent, *key);
  if (!file) return fail(file.error());
  ShardBuffer bytes = pool.acquire(file->size);
  const uint64_t split = storage::shardSplit(file->size);
  // The CID's flat digest cannot be split, so only a request by hash alone can.
  if (helpers != nullptr && cid.empty() && split >= kMinSplit) {
    auto root = readSplit(*file, 0, bytes.span(), kSplitDepth, *helpers);
    if (!root) return fail(root.error());
    if (*root) {
      if (auto ok = p2pnet::VerifyShardRoot(hash, **root); !ok) return fail(ok.error());
      return p2pnet::FetchedShard(std::move(bytes), true);
    }
  }
  if (helpers != nullptr && file->size >= kMinSplit) {
    auto check = std::make_shared<CheckBehind>(bytes.data(), hash, cid);
    auto n = readCheckedBehind(*file, bytes.span(), *check, check, *helpers);
    if (!n) return fail(n.error());
    bytes.resize(*n);
    if (auto ok = check->verifier.finish(); !ok) return fail(ok.error());
    return p2pnet::FetchedShard(std::move(bytes), true);
  }
  p2pnet::ShardVerifier verifier(hash, cid);
  auto n = ShardStore::readRange(*file, 0, bytes.span(),
                                 [&verifier](BytesView piece) { verifier.update(piece); });
  if (!n) return fail(n.error());
  bytes.resize(*n);
  if (auto ok = verifier.finish(); !ok) return fail(ok.error());
  return p2pnet::FetchedShard(std::move(bytes), true);
}

Result<p2pnet::FetchedShard> fetchShardForPeer(const Context& ctx, ServeGate& gate,
                                               const ShardStore& store, ShardBufferPool& pool,
                                               p2pnet::WorkerPool* helpers, std::string_view hash,
                                               std::string_view cid, std::string_view intent) {
  if (!gate.servableIntent(ctx, intent)) return fail("shard's deal is not servable");
  return readCheckedShard(store, pool, hash, cid, intent, helpers);
}

}  // namespace korvel::miner
