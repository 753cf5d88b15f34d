#pragma once
// The erasure coder as the rebuild calls it.

#include "cmd/korvel-miner/repair/repair_acquire.h"

namespace korvel::miner {

Reconstructor erasureReconstructor();

}  // namespace korvel::miner
