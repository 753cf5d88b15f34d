#pragma once
// A key's data grant: the data key(s) wrapped for the agent's encryption key, with the nonce of
// the wrapping and the collections it covers. Registration and key updates share the rule.

#include <span>
#include <string>
#include <string_view>

#include "korvel/agentkey/v1/agentkey.pb.h"
#include "util/error.h"

namespace korvel::agentkey {

inline constexpr size_t kMaxDataScopeEntries = 64;

struct DataGrantRequest {
  std::string_view wrappedDataKey;
  std::string_view wrappedDataKeyNonce;
  std::span<const std::string> dataScope;
};

// Against the key's encryption_public_key: a 12-byte nonce and 32 bytes per collection plus a
// 16-byte tag (48 bytes when the scope is empty); the first failure is 1201.
Result<void> validateDataGrantUpdate(const DataGrantRequest& request, const v1::AgentKey& key);

}  // namespace korvel::agentkey
