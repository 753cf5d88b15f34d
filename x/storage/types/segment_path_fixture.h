#pragma once
// Test fixture: the Merkle path of one shard hash within its segment root, as an uploader
// hands it to the miner.

#include <string>
#include <utility>
#include <vector>

#include "x/storage/types/shard_merkle.h"

namespace korvel::storage::testing {

// Siblings of leaf index from the leaf level upwards; an unpaired last node pairs with itself.
inline std::vector<std::string> segmentPath(std::vector<std::string> level, size_t index) {
  std::vector<std::string> path;
  while (level.size() > 1) {
    const size_t sibling = index ^ 1;
    path.push_back(sibling < level.size() ? level[sibling] : level[index]);
    std::vector<std::string> up;
    for (size_t i = 0; i < level.size(); i += 2) {
      up.push_back(HashBytes(level[i] + (i + 1 < level.size() ? level[i + 1] : level[i])));
    }
    level = std::move(up);
    index /= 2;
  }
  return path;
}

}  // namespace korvel::storage::testing
