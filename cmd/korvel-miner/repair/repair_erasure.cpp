/*
 * Wraps the erasure coder's Reconstruct as the callable through which the rebuild restores shards.
 */
#include "cmd/korvel-miner/repair/repair_erasure.h"

#include "erasure/coder.h"

namespace korvel::miner {

Reconstructor erasureReconstructor() {
  return [](std::vector<std::optional<Bytes>>& shards, int k, int m) {
    return erasure::Reconstruct(shards, k, m);
  };
}

}  // namespace korvel::miner
