/*
 * Finds and deletes partial files in a directory tree, using an explicit stack of directories
 * instead of recursion. The first error ends the walk, and files removed before it stay removed.
 */
#include "cmd/korvel-miner/store/partial_files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/os_error.h"

namespace korvel::miner {

namespace fs = std::filesystem;

bool isPartialFileName(std::string_view name) {
  return name.ends_with(".part") || name.ends_with(".part.owner");
}

Result<size_t> cleanupPartialShards(const std::string& dir) {
  size_t removed = 0;
  std::vector<fs::path> pending{fs::path(dir)};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return fail(osError("open", current.string(), ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path p = it->path();
      std::error_code sec;
      // Does not follow links: a symlink to a directory is never entered, and one with a partial
      // name is itself removed.
      const fs::file_status st = it->symlink_status(sec);
      if (sec) continue;  // gone since the listing
      if (fs::is_directory(st)) {
        pending.push_back(p);
        continue;
      }
      if (!isPartialFileName(p.filename().string())) continue;
      if (::remove(p.c_str()) != 0 && errno != ENOENT) {
        return fail(osError("remove", p.string(), errno));
      }
      ++removed;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops normally and
    // only ec shows that the listing was cut short.
    if (ec) return fail(osError("read", current.string(), ec.value()));
  }
  return removed;
}

}  // namespace korvel::miner
