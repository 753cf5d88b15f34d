#pragma once
// Test double: agent keys by address, as the agent-key keeper's lookup would answer them.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage::testing {

class FakeAgentKeys final : public AgentKeyLookup {
 public:
  std::optional<agentkey::v1::AgentKey> GetKey(const chain::Context&,
                                               std::string_view agent) const override {
    auto it = keys.find(std::string(agent));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, agentkey::v1::AgentKey> keys;
};

}  // namespace korvel::storage::testing
