#pragma once
// File helpers. Files are created 0600 and directories 0700 unless told otherwise.
// Errors read "operation path: reason" (see os_error.h) and keep the errno.

#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

// Replaces path with data so that a crash leaves either the old or the new content:
// a uniquely named partial file in the same directory (".<name>.tmp-<random>"), written,
// synced, closed, renamed over path, then the directory synced. The partial file is
// removed on every failure.
Result<void> durableReplace(const std::string& path, BytesView data, mode_t mode = 0600);
Result<void> durableReplace(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same with the partial file named partialName(<random>), for stores whose sweepers know
// their own partial names.
Result<void> durableReplace(const std::string& path, BytesView data, mode_t mode,
                            const std::function<std::string(const std::string&)>& partialName);

// A durable replacement in two steps, for a writer that has checks to run in between: begin
// writes the partial file (named partialName(<random>)) and has the disk start on it; commit
// syncs, closes and renames it over path, then syncs path's directory. A write that is never
// committed, or whose commit fails, is removed. The error texts are durableReplace's.
// A writer whose bytes come in pieces creates the file empty, appends them and then has the disk
// start on it; begin is those three steps for bytes that are all there.
class PendingFile {
 public:
  static Result<PendingFile> begin(
      BytesView data, mode_t mode,
      const std::function<std::string(const std::string&)>& partialName);
  static Result<PendingFile> create(
      mode_t mode, const std::function<std::string(const std::string&)>& partialName);
  Result<void> append(BytesView data);
  void startWriteBack();
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Once only.
  Result<void> commit(const std::string& path);
  const std::string& partialPath() const { return partial_; }

 private:
  PendingFile(int fd, std::string partial) : fd_(fd), partial_(std::move(partial)) {}
  void abandon();

  int fd_ = -1;
  std::string partial_;  // empty once committed or abandoned
};

// Creates path and any missing parents; existing directories are left as they are.
Result<void> createDirs(const std::string& path, mode_t mode = 0700);

// Creates a file that must not exist yet (EEXIST otherwise: see isExist), writes and syncs
// it. A file left half-written by a failure is removed.
Result<void> writeNewFile(const std::string& path, BytesView data, mode_t mode = 0600);
Result<void> writeNewFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file. A missing file gives an error for which isNotExist() holds.
Result<Bytes> readFile(const std::string& path);

// Makes a directory's entries (creations, renames, removals) durable.
Result<void> fsyncDir(const std::string& path);

// Test seam: while it lives, every directory sync that fsyncDir completes is counted under the
// path it was given, from whichever thread. One at a time; a second one throws.
class DirSyncCounter {
 public:
  DirSyncCounter();
  ~DirSyncCounter();
  DirSyncCounter(const DirSyncCounter&) = delete;
  DirSyncCounter& operator=(const DirSyncCounter&) = delete;

  size_t count(const std::string& path) const;

 private:
  friend Result<void> fsyncDir(const std::string& path);
  std::map<std::string, size_t> counts_;  // guarded by the seam's mutex in files.cpp
};

// Whether path names a directory (links followed).
bool isDirectory(const std::string& path);

// The directory part of a path: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string parentDir(std::string_view path);

}  // namespace korvel
