#pragma once
// Registration of the agent-key messages and the spend authorization with the interface
// registry and the legacy amino codec; the chain host calls both when it mounts the module,
// the daemon when it builds its transaction codec.

#include <string_view>

#include "chain/codec.h"

namespace korvel::agentkey {

inline constexpr std::string_view kModuleName = "agentkey";
inline constexpr std::string_view kMsgServiceName = "korvel.agentkey.v1.Msg";
inline constexpr std::string_view kQueryServiceName = "korvel.agentkey.v1.Query";

// The eight messages with their signer fields, KorvelSpendAuthorization as an authorization,
// then the Msg service.
void RegisterInterfaces(chain::InterfaceRegistry& registry);

// The eight messages and the authorization under "korvel/agentkey/" names, in that order.
void RegisterLegacyAminoCodec(chain::AminoCodec& amino);

}  // namespace korvel::agentkey
