#include "cmd/korvel-miner/repair/repair_erasure.h"

namespace korvel::miner {

Reconstructor erasureReconstructor() {
  return [](std::vector<std::optional<Bytes>>&, int, int) -> Result<void> {
    return fail("erasure coder not available");
  };
}

}  // namespace korvel::miner
