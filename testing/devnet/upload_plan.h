#pragma once
// The gateway's upload plan of an intent, from the chain's own placement: one entry per
// assigned shard with the miner's announced peer id and addresses (direct and relayed).

#include <string>
#include <vector>

#include "korvel/storage/v1/storage.pb.h"

namespace korvel::testing {

// miners: the records of the intent's assigned miners (others are ignored).
std::string uploadPlanJson(const ::korvel::storage::v1::Intent& intent,
                           const std::vector<::korvel::storage::v1::Miner>& miners,
                           uint64_t evmChainId, const std::vector<std::string>& relays);

}  // namespace korvel::testing
