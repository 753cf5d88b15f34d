#pragma once
// Registration of the retrieval messages with the interface registry and the legacy amino
// codec. The module's handlers are not part of this program; the records and messages are.

#include <string_view>

#include "chain/codec.h"

namespace korvel::retrieval {

inline constexpr std::string_view kModuleName = "retrieval";
inline constexpr std::string_view kMsgServiceName = "korvel.retrieval.v1.Msg";
inline constexpr std::string_view kQueryServiceName = "korvel.retrieval.v1.Query";

// The nine messages as transaction messages with their signer fields, then the Msg service.
void RegisterInterfaces(chain::InterfaceRegistry& registry);

// The nine messages under "korvel/retrieval/" + the message name without "Msg".
void RegisterLegacyAminoCodec(chain::AminoCodec& amino);

}  // namespace korvel::retrieval
