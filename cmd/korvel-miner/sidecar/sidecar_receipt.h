#pragma once
// The sidecar's check of a miner's receipt against the plan it uploaded for: the intent, the
// owner, the file, the shard's place, hash and size, and that the assigned miner signed it.

#include <string_view>

#include "uploadclient/plan.h"
#include "util/error.h"

namespace korvel::miner {

Result<void> validateSidecarReceipt(std::string_view receipt, const uploadclient::Plan& plan,
                                    const uploadclient::PlanShard& shard);

}  // namespace korvel::miner
