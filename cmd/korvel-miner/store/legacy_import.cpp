/*
 * Copies the block files of an old storage directory into the store's flat shard layout. The
 * blocks directory is listed in full and sorted first; each candidate then passes through CID
 * parsing, target lookup, a presence check, a read and an atomic write. Bad or present blocks are
 * only counted, while cancellation and a failed write end the run, so starting again picks up
 * where it stopped.
 */
#include "cmd/korvel-miner/store/legacy_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "p2pnet/shard_cid.h"
#include "util/files.h"
#include "util/log.h"
#include "util/os_error.h"

namespace korvel::miner {

namespace {

constexpr std::string_view kBlockSuffix = ".block";

struct Entry {
  std::string name;
  bool dir = false;
};

Result<std::vector<Entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(osError("open", dir, errno));
  std::vector<Entry> out;
  errno = 0;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before every call, since lstat or an allocation in between may have set it.
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Some file systems do not report entry types. A failed lstat leaves the entry counted as a
      // non-directory.
      isDir = ::lstat((dir + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(osError("readdir", dir, err));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as present and is not replaced.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<void> importLegacyBlocks(const Context& ctx, const ShardStore& store,
                                const std::string& legacyDir) {
  std::string blocks = legacyDir;
  while (blocks.size() > 1 && blocks.back() == '/') blocks.pop_back();
  blocks += "/blocks";
  auto entries = listDir(blocks);
  if (!entries) return fail(wrapf(entries.error(), "read {}", blocks));

  size_t copied = 0, skipped = 0;
  for (const auto& e : *entries) {
    if (e.dir || !e.name.ends_with(kBlockSuffix)) continue;
    // Checked once per candidate block, so cancellation falls between copies and keeps the shards
    // already written.
    if (auto err = ctx.err()) return fail(*err);
    const std::string_view cid =
        std::string_view(e.name).substr(0, e.name.size() - kBlockSuffix.size());
    auto digest = p2pnet::HashFromCID(cid);
    if (!digest) {
      ++skipped;
      continue;
    }
    const std::string target = store.legacyShardPath(*digest);
    if (target.empty() || exists(target)) {
      ++skipped;
      continue;
    }
    auto bytes = readFile(blocks + "/" + e.name);
    if (!bytes) {
      ++skipped;
      continue;
    }
    // Through a partial file and a rename: a crash mid-copy must not leave a truncated file
    // under the shard's name, which a later import would skip as present.
    if (auto w = writeFileAtomic(target, *bytes); !w) return w;
    ++copied;
  }
  logf("legacy import: {} shards copied, {} skipped (dir {})", copied, skipped, blocks);
  return {};
}

}  // namespace korvel::miner
