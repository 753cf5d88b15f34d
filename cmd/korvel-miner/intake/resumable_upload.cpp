/*
 * Takes a shard in chunks and turns it into one ordinary upload. Each chunk is checked for
 * authorization or owner, then appended to a staging file, and the final chunk causes the whole
 * file to be read back and handed to the intake. The only state between requests is on disk: the
 * staging file, whose size is the next expected offset, and an owner file beside it. A chunk
 * passes the owner step before its bytes are written, and both files are removed together.
 */
#include "cmd/korvel-miner/intake/resumable_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/intake/upload_checks.h"
#include "util/files.h"
#include "util/quote.h"

namespace korvel::miner {
namespace {

// Reads errno, so it must run straight after the failed call, before a close or another system
// call can overwrite it.
Error osError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// The intent directory of a staged upload. A new one is synced into the shards directory, as
// the store does for its own: the finished shard lands in it and must survive a crash.
Result<void> makeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // An existing directory is success and needs no sync here. That lets bindStaging and
    // writeChunk both call this for one chunk while only the call that creates the directory pays
    // for the sync.
    if (errno != EEXIST) return fail(osError("mkdir", dir));
    return {};
  }
  return fsyncDir(parentDir(dir));
}

// Zero, negative and too large limits all become the 64 MiB cap: 8 stays 8, while 0 becomes
// 67108864. A request that states no size is therefore still bounded.
int64_t clampLimit(int64_t limit) {
  return limit >= 1 && limit <= kMaxStagedBytes ? limit : kMaxStagedBytes;
}

}  // namespace

// Carries the two numbers as a typed detail as well as text, so a caller can recognise this error
// with find<OffsetMismatch>() and not by parsing the message.
Error offsetMismatchError(int64_t want, int64_t have) {
  return Error::typed(
      fmt::format("resume offset {} does not match the {} bytes already received", want, have),
      OffsetMismatch(want, have));
}

// Keeps a reference, so the intake must outlive this object.
ResumableUploads::ResumableUploads(UploadIntake& intake) : intake_(intake) {}

int64_t ResumableUploads::partialSize(std::string_view intentId, std::string_view shardHash) const {
  const std::string path = intake_.store().stagingPath(intentId, shardHash);
  if (path.empty()) return 0;
  struct stat st {};
  // No file yet counts as zero bytes, which is what lets a first chunk at offset 0 match.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

// An empty result means no owner: the store gave no path, the file cannot be opened, or it is
// empty. The content is returned untrimmed because callers compare it exactly.
std::string ResumableUploads::stagingOwner(std::string_view intentId,
                                           std::string_view shardHash) const {
  const std::string path = intake_.store().stagingOwnerPath(intentId, shardHash);
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Failures of unlink are ignored, so calling this with nothing staged is harmless. The bytes go
// before the owner file, so an interruption between the two does not leave bytes without their
// owner.
void ResumableUploads::discardStaged(std::string_view intentId, std::string_view shardHash) const {
  const std::string staging = intake_.store().stagingPath(intentId, shardHash);
  if (staging.empty()) return;
  ::unlink(staging.c_str());
  ::unlink(intake_.store().stagingOwnerPath(intentId, shardHash).c_str());
}

Result<Bytes> ResumableUploads::readStaged(std::string_view intentId,
                                           std::string_view shardHash) const {
  const std::string path = intake_.store().stagingPath(intentId, shardHash);
  if (path.empty())
    return failf("no staged shard {} for intent {}", quote(shardHash), quote(intentId));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path));
  Bytes out;
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it returned data; the file position has not moved, so
      // the same read is repeated.
      if (errno == EINTR) continue;
      Error e = osError("read", path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Makes owner the holder of the staging. With restart, another client's bytes are dropped first;
// without it, another owner is an error, and bytes that have no owner file are kept and adopted.
Result<void> ResumableUploads::bindStaging(std::string_view intentId, std::string_view shardHash,
                                           std::string_view owner, bool restart) const {
  const std::string ownerPath = intake_.store().stagingOwnerPath(intentId, shardHash);
  if (owner.empty() || ownerPath.empty()) return {};
  const std::string bound = stagingOwner(intentId, shardHash);
  // The same client keeps its staged bytes even with restart, so repeating chunk 0 after 9000
  // bytes ends in an offset mismatch and not in lost progress.
  if (bound == owner) return {};
  if (!bound.empty()) {
    if (!restart) {
      return failf("shard {} of intent {} is being uploaded by another client", quote(shardHash),
                   quote(intentId));
    }
    discardStaged(intentId, shardHash);
  } else if (restart) {
    discardStaged(intentId, shardHash);
  }
  // Runs before the open because the owner file lives in the intent directory, which may not exist
  // yet on a first chunk.
  if (auto r = makeDir(intake_.store().shardDirFor(intentId)); !r) return r;
  const int fd = ::open(ownerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", ownerPath));
  const ssize_t n = ::write(fd, owner.data(), owner.size());
  const bool ok = n == static_cast<ssize_t>(owner.size());
  Error e = osError("write", ownerPath);
  ::close(fd);
  if (!ok) return fail(e);
  return {};
}

Result<void> ResumableUploads::requireStagingOwner(std::string_view intentId,
                                                   std::string_view shardHash,
                                                   std::string_view owner) const {
  if (owner.empty()) return {};
  const std::string bound = stagingOwner(intentId, shardHash);
  // Staging without an owner file is claimed by the first client to continue it; restart is false
  // so that its bytes survive.
  if (bound.empty()) return bindStaging(intentId, shardHash, owner, false);
  if (bound != owner) {
    return failf("shard {} of intent {} is being uploaded by another client", quote(shardHash),
                 quote(intentId));
  }
  return {};
}

ResumableUploads::WriteResult ResumableUploads::writeChunk(std::string_view intentId,
                                                           std::string_view shardHash,
                                                           int64_t offset, BytesView chunk,
                                                           int64_t limit) const {
  const std::string path = intake_.store().stagingPath(intentId, shardHash);
  if (path.empty()) {
    return {0,
            errorf("refusing to stage shard {} for intent {}", quote(shardHash), quote(intentId))};
  }
  const int64_t have = partialSize(intentId, shardHash);
  // Only an exact append is allowed, so there are no gaps or overwrites. On a mismatch the count
  // is the real size, which tells the client where to resume.
  if (have != offset) return {have, offsetMismatchError(offset, have)};
  limit = clampLimit(limit);
  // Tested before the directory is made or the file opened, so a refused chunk leaves nothing new.
  // With a limit of 12388 and 9000 bytes staged, 3388 more still fit.
  if (offset + static_cast<int64_t>(chunk.size()) > limit) {
    return {offset, errorf("staged upload would exceed the {}-byte limit for this shard", limit)};
  }
  if (auto r = makeDir(intake_.store().shardDirFor(intentId)); !r) return {offset, r.error()};
  const auto guard = intake_.miner().disk();
  DiskReservation reservation = tryReserve(guard.get(), chunk.size());
  if (!reservation.accepted()) return {offset, Error(std::string(kDiskFullText))};
  // There is no O_TRUNC because the earlier chunks are in this file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {offset, osError("open", path)};
  size_t done = 0;
  while (done < chunk.size()) {
    // The position is computed from done, so a short write continues where it stopped: after 4096
    // bytes of a chunk at 5000, the next write goes to 9096.
    const ssize_t n = ::pwrite(fd, chunk.data() + done, chunk.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = osError("write", path);
      ::close(fd);
      return {offset, e};
    }
    done += static_cast<size_t>(n);
  }
  // The new count is reported only after the sync, since a client will not resend bytes it was
  // told were received.
  if (::fsync(fd) != 0) {
    Error e = osError("sync", path);
    ::close(fd);
    return {offset, e};
  }
  if (::close(fd) != 0) return {offset, osError("close", path)};
  return {offset + static_cast<int64_t>(chunk.size()), std::nullopt};
}

ChunkResult ResumableUploads::acceptUploadChunkWith(const Context& ctx, std::string_view owner,
                                                    BytesView chunk, int64_t offset, bool final,
                                                    bool authorized, const UploadRequest& doc) {
  // A whole shard in one request needs no staging and goes straight to the intake, which receives
  // the caller's authorized flag unchanged.
  if (offset <= 0 && final) {
    AcceptResult r = intake_.acceptUploadWith(ctx, chunk, authorized, doc);
    return {static_cast<int64_t>(chunk.size()), std::move(r.receipt), std::move(r.error)};
  }
  Miner& miner = intake_.miner();
  if (diskLow(miner.disk().get())) return {0, std::nullopt, Error(std::string(kDiskFullText))};
  if (offset <= 0 && !authorized) {
    // Authorization covers the full stated shard size, not the size of this first chunk, and comes
    // before anything is written.
    if (auto r = intake_.checks().authorizeUpload(ctx, doc.shardSize, doc); !r) {
      return {0, std::nullopt, r.error()};
    }
  }
  // A later chunk for a shard nobody has started is refused as its offset test would refuse
  // it, before the owner is bound: later chunks carry no authorization, so binding first would
  // let anyone make directories and owner files for names of their choosing.
  if (offset > 0 && !owner.empty() &&
      !intake_.store().stagingPath(doc.intentId, doc.shardHash).empty() &&
      partialSize(doc.intentId, doc.shardHash) == 0 &&
      stagingOwner(doc.intentId, doc.shardHash).empty()) {
    return {0, std::nullopt, offsetMismatchError(offset, 0)};
  }
  if (!owner.empty()) {
    // Only enforce mode lets a first chunk take over another client's staging, because there the
    // chunk has had to pass authorization.
    auto r = offset > 0 ? requireStagingOwner(doc.intentId, doc.shardHash, owner)
                        : bindStaging(doc.intentId, doc.shardHash, owner,
                                      miner.uploadAuthMode() == "enforce");
    if (!r) return {0, std::nullopt, r.error()};
  }
  auto w = writeChunk(doc.intentId, doc.shardHash, offset < 0 ? 0 : offset, chunk, doc.shardSize);
  if (w.error) return {w.count, std::nullopt, std::move(w.error)};
  if (!final) return {w.count, std::nullopt, std::nullopt};

  auto staged = readStaged(doc.intentId, doc.shardHash);
  if (!staged) return {partialSize(doc.intentId, doc.shardHash), std::nullopt, staged.error()};
  const auto stagedLen = static_cast<int64_t>(staged->size());
  // A stated size below 1 skips this test. Otherwise a wrong length ends the attempt: the staging
  // is dropped and the client starts again at 0.
  if (doc.shardSize >= 1 && stagedLen != doc.shardSize) {
    discardStaged(doc.intentId, doc.shardHash);
    return {stagedLen, std::nullopt,
            errorf("shard size mismatch: received {} of {} bytes", stagedLen, doc.shardSize)};
  }
  // Passes true because authorization was settled at the first chunk and later chunks carry none.
  AcceptResult r = intake_.acceptUploadWith(ctx, *staged, true, doc);
  // Runs whether or not the intake accepted the shard, so a rejected shard cannot be resumed.
  discardStaged(doc.intentId, doc.shardHash);
  return {stagedLen, std::move(r.receipt), std::move(r.error)};
}

}  // namespace korvel::miner
