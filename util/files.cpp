/*
 * Reads and writes whole files and creates directories, reporting failures as errors that carry
 * the operation and path. A replacement is written to a separate partial file, synced, renamed
 * over the target, and then made durable by syncing the parent directory. PendingFile carries this
 * through create, append and commit, owning the descriptor and the partial name. Until the rename
 * succeeds, its destructor closes and removes what it owns.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

#include "util/hex.h"
#include "util/os_error.h"

namespace korvel {

namespace {

// Turns 8 random bytes into 16 hex digits, falling back to random_device if getrandom fails or
// returns fewer bytes.
std::string randomSuffix() {
  uint8_t buf[8];
  if (getrandom(buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<uint8_t>(rd());
  }
  return hexEncode(BytesView(buf, sizeof buf));
}

// write may accept only part of the data, so the loop moves on by what was taken: 4 of 10 bytes
// written leaves 6 for the next call.
Result<void> writeAll(int fd, BytesView data, const std::string& path) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    // Zero bytes for a nonempty request would repeat forever, and errno is not set for it, so EIO
    // stands in.
    if (n == 0) return fail(osError("write", path, EIO));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::mutex dirSyncMu;
DirSyncCounter* dirSyncCounter = nullptr;  // guarded by dirSyncMu

}  // namespace

DirSyncCounter::DirSyncCounter() {
  std::lock_guard lock(dirSyncMu);
  // Throwing from the constructor means the destructor does not run, so the counter already
  // registered stays in place.
  if (dirSyncCounter != nullptr) throw std::logic_error("a DirSyncCounter is already counting");
  dirSyncCounter = this;
}

DirSyncCounter::~DirSyncCounter() {
  std::lock_guard lock(dirSyncMu);
  dirSyncCounter = nullptr;
}

// Paths are matched as the exact strings given to fsyncDir, so "d" and "d/" have separate counts.
size_t DirSyncCounter::count(const std::string& path) const {
  std::lock_guard lock(dirSyncMu);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone: "a/b" gives "a", "b" gives ".", and "/b" gives "/". A trailing slash
// counts as a separator, so "a/b/" gives "a/b" and callers strip it first if they want "a".
std::string parentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

Result<void> fsyncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  if (::fsync(fd) != 0) {
    // errno is saved because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return fail(osError("sync", path, err));
  }
  ::close(fd);
  // The lock is taken after the sync, so slow syncs do not hold each other up, and only successful
  // ones are counted.
  std::lock_guard lock(dirSyncMu);
  if (dirSyncCounter != nullptr) ++dirSyncCounter->counts_[path];
  return {};
}

Result<void> durableReplace(const std::string& path, BytesView data, mode_t mode) {
  const size_t slash = path.rfind('/');
  // The prefix keeps its slash, placing the partial file beside the target: "d/x" is written as
  // "d/.x.tmp-" plus the random digits. rename cannot cross file systems, so the location matters.
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(prefix.size());
  if (name.empty()) return fail(osError("open", path, EISDIR));
  return durableReplace(path, data, mode, [&](const std::string& random) {
    return prefix + "." + name + ".tmp-" + random;
  });
}

Result<void> durableReplace(const std::string& path, BytesView data, mode_t mode,
                            const std::function<std::string(const std::string&)>& partialName) {
  auto pending = PendingFile::begin(data, mode, partialName);
  if (!pending) return fail(pending.error());
  return pending->commit(path);
}

Result<PendingFile> PendingFile::begin(
    BytesView data, mode_t mode,
    const std::function<std::string(const std::string&)>& partialName) {
  auto file = create(mode, partialName);
  if (!file) return fail(file.error());
  // On failure the local file is destroyed on return, which also removes the partial file.
  if (auto r = file->append(data); !r) return fail(std::move(r.error()));
  file->startWriteBack();
  return file;
}

Result<PendingFile> PendingFile::create(
    mode_t mode, const std::function<std::string(const std::string&)>& partialName) {
  std::string partial;
  int fd = -1;
  // A random name collides only with a leftover or a concurrent writer; try again then.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    partial = partialName(randomSuffix());
    // O_EXCL makes creation fail on an existing name instead of opening someone else's file.
    // partialName must therefore use its argument, or every retry would meet the same name.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(osError("open", partial, errno));
  }
  if (fd < 0) return fail(osError("open", partial, EEXIST));
  return PendingFile(fd, std::move(partial));
}

Result<void> PendingFile::append(BytesView data) {
  // An empty partial_ marks an object that was committed, abandoned or moved from, and has no file
  // to write.
  if (partial_.empty()) return fail(osError("write", "", EBADF));
  return writeAll(fd_, data, partial_);
}

void PendingFile::startWriteBack() {
  // Write-back starts now, so the sync at commit has less left to wait for.
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The source is left with -1 and an empty name, so its destructor neither closes nor unlinks the
// file that now belongs here.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), partial_(std::exchange(other.partial_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is discarded before taking over the other. Without the self check,
    // assigning an object to itself would delete its own file.
    abandon();
    fd_ = std::exchange(other.fd_, -1);
    partial_ = std::exchange(other.partial_, {});
  }
  return *this;
}

PendingFile::~PendingFile() { abandon(); }

void PendingFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!partial_.empty()) ::unlink(partial_.c_str());
  partial_.clear();
}

Result<void> PendingFile::commit(const std::string& path) {
  if (partial_.empty()) return fail(osError("rename", path, EBADF));
  const auto failed = [&](Error err) -> Result<void> {
    abandon();
    return fail(std::move(err));
  };
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content. The error is built before failed runs, while errno and partial_ are still
  // intact.
  if (::fsync(fd_) != 0) return failed(osError("sync", partial_, errno));
  const int closed = ::close(fd_);
  // Cleared even if close failed, so abandon cannot close the number again after another thread
  // has reused it.
  fd_ = -1;
  if (closed != 0) return failed(osError("close", partial_, errno));
  if (::rename(partial_.c_str(), path.c_str()) != 0) {
    return failed(osError("rename", partial_ + " " + path, errno));
  }
  // The partial name no longer exists after the rename; clearing it leaves the destructor nothing
  // to unlink.
  partial_.clear();
  // An error from here means the new content is already in place under path, but the rename may
  // not survive a crash.
  return fsyncDir(parentDir(path));
}

Result<void> durableReplace(const std::string& path, std::string_view data, mode_t mode) {
  return durableReplace(path, asBytes(data), mode);
}

Result<void> createDirs(const std::string& path, mode_t mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", p, ENOTDIR));
  }
  const std::string parent = parentDir(p);
  // Missing ancestors are made from the top down: "a/b/c" creates "a", then "a/b", then itself.
  // The recursion ends at ".", "/" or a directory that exists.
  if (parent != p && parent != "." && parent != "/") {
    if (auto r = createDirs(parent, mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && isDirectory(p)) return {};
    return fail(osError("mkdir", p, err));
  }
  return {};
}

Result<void> writeNewFile(const std::string& path, BytesView data, mode_t mode) {
  // With O_EXCL an existing file is refused untouched, so the later unlinks remove only a file
  // created by this call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(osError("open", path, errno));
  const auto abandon = [&](Error err) -> Result<void> {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(err));
  };
  if (auto r = writeAll(fd, data, path); !r) return abandon(std::move(r.error()));
  if (::fsync(fd) != 0) return abandon(osError("sync", path, errno));
  // The descriptor is given up even when close fails, so this path unlinks directly rather than
  // going through abandon, which would close it twice.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(osError("close", path, err));
  }
  return {};
}

Result<void> writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeNewFile(path, asBytes(data), mode);
}

Result<Bytes> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  Bytes out;
  struct stat st {};
  // The size is only a hint for reserving memory. Reading goes on until read returns 0, so a file
  // that grows or reports size 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace korvel
