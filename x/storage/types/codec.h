#pragma once
// Registration of the storage module's message types with the interface registry and the legacy
// amino codec. The chain host calls both when it mounts the module; the daemon calls them when it
// builds its transaction codec.

#include <string_view>

#include "chain/codec.h"

namespace korvel::storage {

inline constexpr std::string_view kModuleName = "storage";

// The 32 listed messages as transaction messages, in their fixed order, then the two message
// services ("korvel.storage.v1.Msg", "korvel.storage.v1.Collections"), which adds the request
// types that have no amino name. Each message's signer field is registered with it.
void RegisterInterfaces(chain::InterfaceRegistry& registry);

// The 30 messages with a legacy amino name ("korvel/storage/" + method), in their fixed order.
void RegisterLegacyAminoCodec(chain::AminoCodec& amino);

// The module's own amino codec: made once, filled with RegisterLegacyAminoCodec, sealed.
const chain::AminoCodec& ModuleAminoCodec();

}  // namespace korvel::storage
