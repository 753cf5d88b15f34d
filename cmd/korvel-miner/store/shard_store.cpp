/*
 * Maps intent ids and shard hashes to files, and writes and reads shards there. A shard normally
 * lies at dir_/INTENT/SHARD.bin; reads fall back to the flat dir_/SHARD.bin. Path builders return
 * an empty string for a refused name, and the writing and reading methods test for that before
 * touching a file. Writes go through a partial file that takes its final name only when complete.
 * The rest converts digests to CIDs and compares account addresses across their two spellings.
 */
#include "cmd/korvel-miner/store/shard_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/store/shard_names.h"
#include "config/address.h"
#include "crypto/sha256.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multicodec.h"
#include "util/files.h"
#include "util/hex.h"
#include "util/os_error.h"
#include "util/quote.h"
#include "util/trim.h"

namespace korvel::miner {

namespace {

// Adds a slash only where one is missing, so "/d" and "/d/" both give "/d/a" for the name "a".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A byte as a quoted character: 'g', '\'', '\x00', 'Ã' (bytes stand for the code points
// U+0000..U+00FF).
std::string quoteChar(unsigned char c) {
  // The two quote characters are handled apart because quote() escapes for double quotes, where
  // the rules for them are the other way round.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  if (c < 0x80) {
    utf8.push_back(static_cast<char>(c));
  } else {
    // Two-byte UTF-8 for U+0080 to U+00FF: byte 0xC3 becomes 0xC3 0x83, which is the character Ã.
    utf8.push_back(static_cast<char>(0xc0 | (c >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  std::string q = quote(utf8);
  // Swaps the surrounding double quotes for single ones; the escapes inside stay as quote() made
  // them.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, independent of the locale; other bytes must match exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An upload's partial file: the sweeps know it by its ".part" ending, as they know the partial
// files of writeFileAtomic.
std::function<std::string(const std::string&)> uploadPartialName(const std::string& dir) {
  // The lambda holds dir by reference, so that string must outlive it; both callers pass the
  // store's own dir_.
  return [&dir](const std::string& random) { return join(dir, "upload-" + random + ".part"); };
}

}  // namespace

std::string ShardStore::shardDirFor(std::string_view intentId) const {
  const std::string key = intentKey(intentId);
  if (key.empty()) return {};
  return join(dir_, key);
}

// Intent "job-1" with hash "0xAB" gives dir_/job-1/ab.bin. Either name being refused makes the
// whole path empty.
std::string ShardStore::shardPath(std::string_view intentId, std::string_view shardHash) const {
  const std::string dir = shardDirFor(intentId);
  const std::string key = shardKey(shardHash);
  if (dir.empty() || key.empty()) return {};
  return join(dir, key + ".bin");
}

// Lies beside the final file, and its ending makes the partial-file cleanup remove it.
std::string ShardStore::stagingPath(std::string_view intentId, std::string_view shardHash) const {
  std::string path = shardPath(intentId, shardHash);
  if (path.empty()) return {};
  return path + ".part";
}

std::string ShardStore::stagingOwnerPath(std::string_view intentId,
                                         std::string_view shardHash) const {
  std::string path = stagingPath(intentId, shardHash);
  if (path.empty()) return {};
  return path + ".part.owner";
}

std::string ShardStore::legacyShardPath(std::string_view shardHash) const {
  const std::string key = shardKey(shardHash);
  if (key.empty()) return {};
  return join(dir_, key + ".bin");
}

// Reads the intent from the JSON file next to a flat shard. A refused hash, an unreadable file,
// bad JSON and a missing or non-string field all give the same empty result.
std::string ShardStore::legacyShardIntent(std::string_view shardHash) const {
  const std::string key = shardKey(shardHash);
  if (key.empty()) return {};
  auto bytes = readFile(join(dir_, key + ".meta"));
  if (!bytes) return {};
  // With exceptions off, a parse error yields a discarded value, which the is_object test below
  // rejects.
  const auto doc = nlohmann::json::parse(asChars(*bytes), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto it = doc.find("intent_id");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The step shared by putShard and commit: it refuses bad names before anything is created, then
// makes sure the intent directory is there to write into.
Result<std::string> ShardStore::prepareShardPath(std::string_view intentId,
                                                 std::string_view shardHash) const {
  std::string path = shardPath(intentId, shardHash);
  if (path.empty()) {
    return failf("refusing to store shard {} for intent {}", quote(shardHash), quote(intentId));
  }
  const std::string dir = shardDirFor(intentId);
  // Must be asked before createDirs, after which the directory would exist in either case and the
  // sync below would never run.
  const bool existed = isDirectory(dir);
  if (auto r = createDirs(dir, 0700); !r) return fail(r.error());
  // A new intent directory must itself survive a crash, or the shard inside is lost with it.
  if (!existed) {
    if (auto r = fsyncDir(dir_); !r) return fail(r.error());
  }
  return path;
}

Result<void> ShardStore::putShard(std::string_view intentId, std::string_view shardHash,
                                  BytesView data) const {
  auto path = prepareShardPath(intentId, shardHash);
  if (!path) return fail(path.error());
  return writeFileAtomic(*path, data);
}

// Needs no intent or hash yet: the bytes go into an upload partial file directly in dir_, and
// commit later gives them their place.
Result<PendingShard> ShardStore::beginShard(BytesView data) const {
  auto file = PendingFile::begin(data, 0600, uploadPartialName(dir_));
  if (!file) return fail(file.error());
  return PendingShard(*this, std::move(*file));
}

// The same, but starting from an empty file that the caller fills piece by piece.
Result<PendingShard> ShardStore::beginShardInPieces() const {
  auto file = PendingFile::create(0600, uploadPartialName(dir_));
  if (!file) return fail(file.error());
  return PendingShard(*this, std::move(*file));
}

// The target directory is prepared first; if that fails, file_ is left uncommitted and no shard
// appears under the final name.
Result<void> PendingShard::commit(std::string_view intentId, std::string_view shardHash) {
  auto path = store_->prepareShardPath(intentId, shardHash);
  if (!path) return fail(path.error());
  return file_.commit(*path);
}

Result<Bytes> ShardStore::readShard(std::string_view intentId, std::string_view shardHash) const {
  if (const std::string path = shardPath(intentId, shardHash); !path.empty()) {
    auto bytes = readFile(path);
    if (bytes) return bytes;
    // Only a missing file leads on to the flat layout. Any other error is returned, so that a disk
    // fault is not reported as an absent shard.
    if (!isNotExist(bytes.error())) return fail(bytes.error());
  }
  if (const std::string legacy = legacyShardPath(shardHash); !legacy.empty()) {
    if (auto bytes = readFile(legacy)) return bytes;
  }
  return failf("no such shard {} for intent {}", quote(shardHash), quote(intentId));
}

namespace {

// A regular file opened for reading; other kinds fail as reading them would.
Result<ShardStore::OpenShard> openRegular(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The kind is then
  // checked on the open descriptor, so the file examined is the one that will be read, even if the
  // path is replaced meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("read", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(osError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  // The size is the one at opening; readRange copes with a file that has shrunk since.
  return ShardStore::OpenShard{std::move(fd), static_cast<uint64_t>(st.st_size), path};
}

}  // namespace

Result<ShardStore::OpenShard> ShardStore::openShard(std::string_view intentId,
                                                    std::string_view shardHash) const {
  // Same lookup order as readShard, but it hands out a descriptor so that large shards need not be
  // loaded whole.
  if (const std::string path = shardPath(intentId, shardHash); !path.empty()) {
    auto file = openRegular(path);
    if (file) return file;
    if (!isNotExist(file.error())) return fail(file.error());
  }
  if (const std::string legacy = legacyShardPath(shardHash); !legacy.empty()) {
    if (auto file = openRegular(legacy)) return file;
  }
  return failf("no such shard {} for intent {}", quote(shardHash), quote(intentId));
}

// Fills out from offset and returns the bytes read; fewer than out.size() means the file ended
// first. onPiece, when set, sees the pieces in file order, each right after its read.
Result<size_t> ShardStore::readRange(const OpenShard& file, uint64_t offset, std::span<uint8_t> out,
                                     const std::function<void(BytesView)>& onPiece) {
  // Pieces that stay in cache between the read and the hashing of them.
  constexpr size_t kReadPiece = 256 * 1024;
  size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's position alone, so one open shard can serve several ranges. A
    // 600 KiB range takes at least three reads, of up to 256, 256 and 88 KiB.
    const ssize_t n =
        ::pread(file.fd.get(), out.data() + done, std::min(kReadPiece, out.size() - done),
                static_cast<off_t>(offset + done));
    if (n < 0) {
      // Interrupted before any byte arrived: done is unchanged, so the same piece is asked for
      // again.
      if (errno == EINTR) continue;
      return fail(osError("read", file.path, errno));
    }
    if (n == 0) break;  // shorter than it was when opened
    if (onPiece) onPiece(BytesView(out.data() + done, static_cast<size_t>(n)));
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<void> writeFileAtomic(const std::string& path, BytesView data) {
  // The partial name is unique, so two writers of one shard never write into one file; the
  // stale sweep knows partial shards by their ".part" ending.
  return durableReplace(path, data, 0600,
                        [&](const std::string& random) { return path + "." + random + ".part"; });
}

std::string rawCIDForBytes(BytesView data) { return rawCIDForDigest(sha256(data)); }

namespace {

// Wraps an existing digest as a version 1 CID with the raw codec; nothing is hashed here.
std::string rawCIDForDigestBytes(BytesView digest) {
  return libp2p::Cid::v1(libp2p::multicodec::kRaw,
                         libp2p::Multihash::wrap(libp2p::multicodec::kSha2_256, digest))
      .toString();
}

}  // namespace

std::string rawCIDForDigest(const Hash256& digest) {
  return rawCIDForDigestBytes(BytesView(digest.data(), digest.size()));
}

std::string rawCIDForHash(std::string_view hexDigest) {
  auto digest = hexDecode(hexDigest);
  // Text that is not hex gives an empty string instead of an error.
  if (!digest) return {};
  return rawCIDForDigestBytes(*digest);
}

Result<Bytes> hexDecode(std::string_view text) {
  std::string_view s = trimAsciiSpace(text);
  if (s.starts_with("0x")) s.remove_prefix(2);
  std::string digits;
  // An odd count gets a leading zero: "0xabc" is read as "0abc" and gives the bytes 0a bc. Empty
  // input succeeds with no bytes.
  if (s.size() % 2 != 0) digits = "0";
  digits += s;
  Bytes out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = nibble(digits[i]);
    if (hi < 0) return failf("invalid hex digit {}", quoteChar(static_cast<uint8_t>(digits[i])));
    const int lo = nibble(digits[i + 1]);
    if (lo < 0) {
      return failf("invalid hex digit {}", quoteChar(static_cast<uint8_t>(digits[i + 1])));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string canonicalAccount(std::string_view address) {
  const std::string_view s = trimAsciiSpace(address);
  if (s.starts_with("0x") || s.starts_with("0X")) {
    // If the conversion fails, the trimmed text is returned as it came, so the result is not proof
    // of a valid address.
    if (auto bech = config::LegacyAddressToBech32(s)) return *bech;
  }
  return std::string(s);
}

bool sameMinerAddress(std::string_view candidate, std::string_view minerBech32,
                      std::string_view minerHex) {
  candidate = trimAsciiSpace(candidate);
  // Without this, an empty candidate would equal a miner address that is itself empty.
  if (candidate.empty()) return false;
  if (equalFold(candidate, minerBech32) || equalFold(candidate, minerHex)) return true;
  // Reached when the text matches neither spelling directly; a hex candidate is converted to
  // bech32 and compared once more.
  const std::string canon = canonicalAccount(candidate);
  return equalFold(canon, minerBech32) || equalFold(canon, minerHex);
}

}  // namespace korvel::miner
