/*
 * Claims a whole volume for one process through a flock on a file named after the volume's mount
 * point. acquireVolumeLock works out the mount point and the lock directory, then
 * acquireVolumeLockAt opens the file, locks it and only then rewrites its JSON record. A caller
 * that finds the lock taken reads the record instead, to name the holder in its refusal. The lock
 * alone decides who owns the volume; the record only feeds that message. On success the descriptor
 * passes to the returned VolumeLock, and closing it ends the claim.
 */
#include "cmd/korvel-miner/store/volume_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "util/files.h"
#include "util/hex.h"
#include "util/json_writer.h"
#include "util/os_error.h"
#include "util/rfc3339.h"

namespace korvel::miner {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxRecord = 65536;

// Works on the text alone and expects an absolute path without a trailing slash: "/a/b" gives
// "/a", "/a" gives "/", and "/" gives itself, so loops that climb with it can stop at "/".
std::string parentOf(const std::string& p) {
  if (p == "/") return p;
  const size_t slash = p.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return p.substr(0, slash);
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // A user without an entry yields 0 with out left null, so both are tested. pw_dir points into
  // buf and is copied into the returned string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return {};
}

}  // namespace

std::string encodeVolumeLockMeta(const VolumeLockMeta& meta) {
  JsonWriter w;
  w.beginObject()
      .key("volume_root")
      .string(meta.volumeRoot)
      .key("data_dir")
      .string(meta.dataDir)
      .key("pid")
      .int64(meta.pid)
      .key("address")
      .string(meta.address)
      .key("started_at")
      .string(meta.startedAt)
      .endObject();
  return w.take();
}

VolumeLock::VolumeLock(VolumeLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), root_(std::move(other.root_)) {
  // Otherwise the destructor of the moved-from object would close the descriptor and free the lock
  // that now belongs here.
  other.fd_ = -1;
}

VolumeLock& VolumeLock::operator=(VolumeLock&& other) noexcept {
  // On self-assignment Release would close the very descriptor that is about to be kept.
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    root_ = std::move(other.root_);
    other.fd_ = -1;
  }
  return *this;
}

void VolumeLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Keeps a second call, or the destructor, from closing another file that has since been given
  // the same number.
  fd_ = -1;
}

Result<VolumeLock> acquireVolumeLock(const std::string& dataDir, const std::string& address) {
  auto root = volumeRoot(dataDir);
  if (!root) return fail(root.error());
  auto dir = volumeLockDir();
  if (!dir) return fail(dir.error());
  return acquireVolumeLockAt(*dir, *root, dataDir, address, ::getpid());
}

Result<std::string> volumeRoot(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path.empty() ? "." : path), ec);
  if (ec) return fail(osError("abs", path, ec.value()));
  // parentOf cuts at the last slash, so dot parts and trailing slashes must go first: "/data/./x/"
  // becomes "/data/x".
  std::string p = abs.lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  // A data directory that does not exist yet lives on the volume of its nearest ancestor.
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0 && p != "/") p = parentOf(p);

  // Links are resolved before the climb below, so a data directory linked onto another disk counts
  // as being on that disk.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return fail(osError("realpath", p, errno));
  std::string cur = resolved;
  std::free(resolved);
  // st becomes the reference for the climb: its device number is compared with that of each
  // parent.
  if (::stat(cur.c_str(), &st) != 0) return fail(osError("stat", cur, errno));

  // Up to the mount point: the last directory on the same device.
  while (cur != "/") {
    // With a disk mounted at /mnt/disk, "/mnt/disk/a" climbs to "/mnt/disk" and stops there,
    // because /mnt has another st_dev. A parent that cannot be examined ends the climb too,
    // without an error.
    const std::string up = parentOf(cur);
    struct stat pst {};
    if (::stat(up.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) break;
    cur = up;
  }
  return cur;
}

Result<std::string> volumeLockDir() {
  const std::string home = homeDir();
  if (home.empty()) {
    return fail(wrap(Error("$HOME is not defined"),
                     "cannot locate the home directory for the volume lock"));
  }
  return (fs::path(home) / ".korvel" / "miner-locks").string();
}

Result<void> tryLockFile(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      // The typed detail lets acquireVolumeLockAt tell a volume in use from a lock call that
      // failed for another reason.
      return fail(Error::typed(errnoText(err), VolumeLockHeld{}));
    }
    return fail(Error(errnoText(err)));
  }
  return {};
}

// Takes no lock, so it can run while the holder is still writing; an empty or half-written record
// then comes back as an error. pread leaves the file offset alone, and the loop gathers short
// reads until the end of the file or the size cap.
Result<VolumeLockMeta> readVolumeLockMeta(int fd) {
  std::string buf(kMaxRecord, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", "volume lock", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next test.
  const auto doc = nlohmann::json::parse(buf, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return fail("volume lock record is not a JSON object");
  VolumeLockMeta meta;
  // A missing or null member keeps its default and passes; a member of another type spoils the
  // whole record.
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("volume_root", meta.volumeRoot) || !str("data_dir", meta.dataDir) ||
      !str("address", meta.address) || !str("started_at", meta.startedAt)) {
    return fail("volume lock record has a member of the wrong type");
  }
  // Without a pid the value stays 0, which heldVolumeError takes as an unknown holder.
  if (auto it = doc.find("pid"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("volume lock record has a member of the wrong type");
    meta.pid = it->get<int64_t>();
  }
  return meta;
}

Error heldVolumeError(const std::string& root, const Error* readError,
                      const VolumeLockMeta& holder) {
  if (readError != nullptr || holder.pid == 0) {
    return errorf(
        "volume {} is already used by another miner; run one miner per volume: stop it first "
        "or move this miner to another disk",
        root);
  }
  return errorf(
      "volume {} is already used by the miner for {} (pid {}, data {}); run one miner per "
      "volume: stop it first or move this miner to another disk",
      root, holder.address, holder.pid, holder.dataDir);
}

Result<VolumeLock> acquireVolumeLockAt(const std::string& lockDir, const std::string& root,
                                       const std::string& dataDir, const std::string& address,
                                       pid_t pid) {
  // Hashing turns a path full of slashes into one file name of fixed length, the same for every
  // data directory on the volume.
  const std::string path =
      (fs::path(lockDir) / (hexEncode(sha256(asBytes(root))) + ".lock")).string();
  if (auto r = createDirs(lockDir, 0700); !r) {
    return fail(wrap(r.error(), "create the volume lock directory"));
  }
  // O_TRUNC would be wrong here: the lock is not held yet, and it would wipe the record of a
  // running holder. O_CLOEXEC keeps programs started later from inheriting the descriptor and with
  // it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(wrap(osError("open", path, errno), "open the volume lock"));

  if (auto locked = tryLockFile(fd); !locked) {
    auto holder = readVolumeLockMeta(fd);
    ::close(fd);
    if (locked.error().find<VolumeLockHeld>() != nullptr) {
      static const VolumeLockMeta kNone;
      return fail(
          heldVolumeError(root, holder ? nullptr : &holder.error(), holder ? *holder : kNone));
    }
    return fail(wrapf(locked.error(), "lock the volume {}", root));
  }

  VolumeLockMeta meta{root, dataDir, static_cast<int64_t>(pid), address,
                      rfc3339Utc(std::time(nullptr))};
  const std::string record = encodeVolumeLockMeta(meta);
  // The lock is held now, so the old record may go. Emptying the file first keeps the tail of a
  // longer old record from staying behind a shorter new one.
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(wrap(osError("truncate", path, err), "write the volume lock"));
  }
  for (size_t off = 0; off < record.size();) {
    const ssize_t n =
        ::pwrite(fd, record.data() + off, record.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is reported as EIO, so the loop cannot spin without progress.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(wrap(osError("write", path, err), "write the volume lock"));
    }
    off += static_cast<size_t>(n);
  }
  return VolumeLock(fd, path, root);
}

}  // namespace korvel::miner
