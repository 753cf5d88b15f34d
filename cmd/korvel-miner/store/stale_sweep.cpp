/*
 * Walks a directory tree and unlinks partial files last modified at or before a cutoff, which is
 * now minus the given age. Both public sweeps share the one walker and differ in how a failed
 * unlink ends: cleanupStalePartialShards returns the error, removeStalePartials goes on. The loop
 * times its ticks by the steady clock but judges file age by the wall clock.
 */
#include "cmd/korvel-miner/store/stale_sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cmd/korvel-miner/store/partial_files.h"
#include "util/log.h"
#include "util/os_error.h"

namespace korvel::miner {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

enum class OnRemoveFailure { kStop, kSkip };

Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(osError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(osError("readdir", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

SystemTime modified(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Depth first in name order; symbolic links are never followed.
Result<StaleSweep> sweep(const std::string& root, SystemTime cutoff, OnRemoveFailure onFailure) {
  StaleSweep out;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    auto names = listNames(dir);
    if (!names) return fail(names.error());
    std::vector<std::string> subdirs;
    for (const auto& name : *names) {
      const std::string path = dir + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone, or no metadata: pass over
      if (S_ISDIR(st.st_mode)) {
        // Directories are sorted out before the name is tested, so one called "dir.part" is
        // entered and not removed.
        subdirs.push_back(path);
        continue;
      }
      if (!isPartialFileName(name) || modified(st) > cutoff) continue;
      // A file that vanished since the lstat is not a failure, and it is counted as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        if (onFailure == OnRemoveFailure::kStop) return fail(osError("remove", path, errno));
        continue;
      }
      ++out.files;
      out.bytes += static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    }
    // The stack is popped from its end, so subdirectories go on in reverse: for a and b, b is
    // pushed first and a is visited first.
    pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
  }
  return out;
}

// "/x//" becomes "/x", while "/" alone stays as it is.
std::string trimSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

Result<size_t> cleanupStalePartialShards(const std::string& dir, std::chrono::nanoseconds maxAge,
                                         SystemTime now) {
  auto r = sweep(trimSlash(dir), now - std::chrono::duration_cast<SystemTime::duration>(maxAge),
                 OnRemoveFailure::kStop);
  if (!r) return fail(r.error());
  return r->files;
}

Result<StaleSweep> removeStalePartials(const std::string& dir, std::chrono::nanoseconds maxAge,
                                       SystemTime now) {
  return sweep(trimSlash(dir), now - std::chrono::duration_cast<SystemTime::duration>(maxAge),
               OnRemoveFailure::kSkip);
}

void cleanupPartialsLoop(const Context& ctx, const std::string& dir,
                         std::chrono::nanoseconds maxAge, std::chrono::nanoseconds interval,
                         const Clock& clock) {
  if (interval <= std::chrono::nanoseconds::zero()) return;
  auto next = clock.steady() + interval;
  for (;;) {
    if (!ctx.sleep(clock, next - clock.steady())) return;
    auto removed = cleanupStalePartialShards(dir, maxAge, clock.now());
    if (!removed) {
      // A failed sweep is only logged; the next tick tries again.
      logf("stale partial cleanup: {}", removed.error().text());
    } else if (*removed > 0) {
      logf("removed {} stale partial shard file(s)", *removed);
    }
    // Ticks missed while a sweep ran are dropped, as a ticker drops them.
    next += interval;
    while (next <= clock.steady()) next += interval;
  }
}

}  // namespace korvel::miner
