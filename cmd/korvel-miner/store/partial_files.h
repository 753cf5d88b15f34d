#pragma once
// Partial files under the shard directory: partial files of atomic writes, staging files of
// resumable uploads and their owner files, all named by their ending.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::miner {

// Not a directory, and the name ends ".part" or ".part.owner".
bool isPartialFileName(std::string_view name);

// Removes every partial file under dir, whatever its age, and counts them. A file already gone
// counts as removed; any other removal failure or an unreadable directory (dir itself included)
// stops the walk with that error. Directories are never removed.
Result<size_t> cleanupPartialShards(const std::string& dir);

}  // namespace korvel::miner
