#pragma once
// The key a master may change: found, the master's, not revoked (an expired key still is).

#include <string_view>

#include "korvel/agentkey/v1/agentkey.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

struct MutableKey {
  Bytes master;  // account bytes
  v1::AgentKey key;
};

// Unknown key: bare 1202; another master: bare 1200; revoked: 1203 wrapped "revoked"; a master
// that is not bech32: 1201 wrapped "invalid master address".
Result<MutableKey> mutableKey(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view master, std::string_view agentAddress);

}  // namespace korvel::agentkey
