#pragma once
// The on-disk shard store: one file per shard under DATA/shards/INTENT/SHARD.bin, with the
// older flat layout DATA/shards/SHARD.bin as a read fallback. The store keeps no state of its
// own; every operation is a path computation and file-system calls, safe from any thread.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/hash.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace korvel::miner {

class ShardStore;

// A shard's bytes written ahead of the checks that decide whether to keep them: the partial
// file lies in the shard directory itself (no intent directory is made for a shard that is then
// refused) and is removed unless commit() puts it in place.
class PendingShard {
 public:
  // putShard's steps for the bytes already written: the same refusal for ids without keys, the
  // intent directory, then the sync and the rename. Once only.
  Result<void> commit(std::string_view intentId, std::string_view shardHash);
  // For bytes that come in pieces (see beginShardInPieces).
  Result<void> append(BytesView data) { return file_.append(data); }
  void startWriteBack() { file_.startWriteBack(); }

 private:
  friend class ShardStore;
  PendingShard(const ShardStore& store, PendingFile file)
      : store_(&store), file_(std::move(file)) {}
  const ShardStore* store_;
  PendingFile file_;
};

class ShardStore {
 public:
  // dir is DATA/shards; the miner object creates it.
  explicit ShardStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // DATA/shards/INTENT; empty when the intent id has no key.
  std::string shardDirFor(std::string_view intentId) const;
  // DATA/shards/INTENT/SHARD.bin; empty when either id has no key.
  std::string shardPath(std::string_view intentId, std::string_view shardHash) const;
  // The staging file of a resumable upload (shardPath + ".part") and its owner file
  // (staging + ".part.owner"); empty whenever shardPath is.
  std::string stagingPath(std::string_view intentId, std::string_view shardHash) const;
  std::string stagingOwnerPath(std::string_view intentId, std::string_view shardHash) const;
  // DATA/shards/SHARD.bin; empty without a shard key.
  std::string legacyShardPath(std::string_view shardHash) const;
  // The "intent_id" of DATA/shards/SHARD.meta; empty when there is no key or the file is
  // missing, unreadable or not a JSON object with that string.
  std::string legacyShardIntent(std::string_view shardHash) const;

  // Stores the bytes under the intent (replacing a stored copy) so that a crash leaves the old
  // file, the new one, or none, and never a partial one under the shard's name.
  // Error for ids without keys: "refusing to store shard %q for intent %q".
  Result<void> putShard(std::string_view intentId, std::string_view shardHash,
                        BytesView data) const;
  // The bytes written to a partial file now, and handed to the disk, for a commit once the
  // shard's checks have passed.
  Result<PendingShard> beginShard(BytesView data) const;
  // The same partial file, empty: its writer appends the bytes as they come, then starts the
  // write-back.
  Result<PendingShard> beginShardInPieces() const;

  // The intent's copy, else the legacy flat copy. A failure of the intent's copy other than
  // its absence is returned; otherwise "no such shard %q for intent %q".
  Result<Bytes> readShard(std::string_view intentId, std::string_view shardHash) const;

  // The same lookup as readShard, but the file is opened rather than read, so a reader can
  // stream it without holding a copy.
  struct OpenShard {
    UniqueFd fd;
    uint64_t size = 0;
    std::string path;
  };
  Result<OpenShard> openShard(std::string_view intentId, std::string_view shardHash) const;

  // Reads out.size() bytes of an opened shard from offset on (fewer at its end), handing each
  // piece to onPiece (when set) as it is read; safe from several threads on one file.
  static Result<size_t> readRange(const OpenShard& file, uint64_t offset, std::span<uint8_t> out,
                                  const std::function<void(BytesView)>& onPiece);

 private:
  friend class PendingShard;
  // The shard's path, with its intent directory made (and made durable when new).
  Result<std::string> prepareShardPath(std::string_view intentId, std::string_view shardHash) const;

  std::string dir_;
};

// Writes data to path through a partial file of its own (path + "." + random + ".part", so
// concurrent writers of one path never share one), synced, then renamed over path; the
// directory is synced after the rename. A failure removes the partial file.
Result<void> writeFileAtomic(const std::string& path, BytesView data);

// The shard CID (CIDv1, raw codec, sha2-256) of some bytes, in base32 text; empty on failure.
std::string rawCIDForBytes(BytesView data);
// The same CID text for the bytes' SHA-256 digest.
std::string rawCIDForDigest(const Hash256& digest);
// The same CID text for a hex sha2-256 digest; empty when the text does not decode.
std::string rawCIDForHash(std::string_view hexDigest);
// Lenient hex: blanks trimmed, one "0x" removed, an odd digit count padded with a leading "0".
// Error: "invalid hex digit %q" with the character quoted as a character.
Result<Bytes> hexDecode(std::string_view text);

// An address for comparisons and receipts: trimmed, and a "0x"/"0X" address converted to its
// bech32 account form when it converts; otherwise the trimmed text.
std::string canonicalAccount(std::string_view address);

// Does candidate name this miner: one of its two addresses, as written or in its canonical
// account form, without regard to case. A blank candidate names nobody.
bool sameMinerAddress(std::string_view candidate, std::string_view minerBech32,
                      std::string_view minerHex);

}  // namespace korvel::miner
