#pragma once
// One miner per volume: an exclusive, non-blocking advisory lock on
// ~/.korvel/miner-locks/<sha256 of the volume root>.lock, holding a small JSON record of the
// holder. The lock lasts while the file stays open, so the operating system frees it when the
// process ends, however it ends.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::miner {

struct VolumeLockMeta {
  std::string volumeRoot;  // "volume_root"
  std::string dataDir;     // "data_dir"
  int64_t pid = 0;         // "pid"
  std::string address;     // "address"
  std::string startedAt;   // "started_at", RFC 3339 UTC, whole seconds, "Z"
};

// The record as stored: compact JSON in the order above, no trailing newline.
std::string encodeVolumeLockMeta(const VolumeLockMeta& meta);

// The "would block" answer of tryLockFile: another open file holds the lock.
struct VolumeLockHeld : ErrorDetail {};

class VolumeLock {
 public:
  VolumeLock() = default;
  VolumeLock(int fd, std::string path, std::string root)
      : fd_(fd), path_(std::move(path)), root_(std::move(root)) {}
  VolumeLock(VolumeLock&& other) noexcept;
  VolumeLock& operator=(VolumeLock&& other) noexcept;
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;
  ~VolumeLock() { Release(); }

  // Closes the file, which frees the lock; the file and its record stay. Later calls do
  // nothing.
  void Release();

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  const std::string& root() const { return root_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string root_;
};

// volumeRoot of dataDir, volumeLockDir, then acquireVolumeLockAt with this process's id.
Result<VolumeLock> acquireVolumeLock(const std::string& dataDir, const std::string& address);

// The mount point of the file system holding path (or its nearest existing ancestor), with
// symbolic links resolved.
Result<std::string> volumeRoot(const std::string& path);

// ~/.korvel/miner-locks. Error: "cannot locate the home directory for the volume lock: %w".
Result<std::string> volumeLockDir();

Result<VolumeLock> acquireVolumeLockAt(const std::string& lockDir, const std::string& root,
                                       const std::string& dataDir, const std::string& address,
                                       pid_t pid);

// An exclusive lock on the whole file without waiting; a VolumeLockHeld error when another
// open file holds it.
Result<void> tryLockFile(int fd);

// The record at the start of the file (at most 65,536 bytes).
Result<VolumeLockMeta> readVolumeLockMeta(int fd);

// The refusal naming the holder, or the shorter one when its record is unreadable or names
// no process.
Error heldVolumeError(const std::string& root, const Error* readError,
                      const VolumeLockMeta& holder);

}  // namespace korvel::miner
