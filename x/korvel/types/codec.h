#pragma once
// Registration of the moderation messages with the interface registry and the legacy amino
// codec. The chain host calls both when it mounts the module; the daemon calls them when it
// builds its transaction codec.

#include <string_view>

#include "chain/codec.h"

namespace korvel::moderation {

inline constexpr std::string_view kModuleName = "korvel";
inline constexpr std::string_view kMsgServiceName = "korvel.moderation.v1.Msg";
inline constexpr std::string_view kQueryServiceName = "korvel.moderation.v1.Query";

// Nine message types with their signer fields, then the Msg service, which brings in the two
// stake messages (their signer fields are registered with them).
void RegisterInterfaces(chain::InterfaceRegistry& registry);

// The eleven messages under their "korvel/moderation/" names, in the Msg service's order.
void RegisterLegacyAminoCodec(chain::AminoCodec& amino);

}  // namespace korvel::moderation
