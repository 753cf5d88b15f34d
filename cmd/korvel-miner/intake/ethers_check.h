#pragma once
// One request to the ethers checker (testing/interop/ethers) and its JSON answer. A missing
// node or missing pinned packages is an error, never a skip.

#include <vector>

#include <nlohmann/json.hpp>

#include "testing/node_peer/node_peer.h"
#include "util/error.h"

namespace korvel::miner {

inline Result<nlohmann::json> askEthers(const nlohmann::json& request) {
  auto answers = korvel::testing::askEthers(std::vector<nlohmann::json>{request});
  if (!answers) return fail(answers.error());
  return std::move(answers->front());
}

}  // namespace korvel::miner
