#pragma once
// Registration of the multisig messages with the interface registry and the legacy amino codec.
// The chain host calls both when it mounts the module; the daemon calls them when it builds its
// transaction codec.

#include <string_view>

#include "chain/codec.h"

namespace korvel::multisig {

inline constexpr std::string_view kModuleName = "multisig";
inline constexpr std::string_view kMsgServiceName = "korvel.multisig.v1.Msg";
inline constexpr std::string_view kQueryServiceName = "korvel.multisig.v1.Query";

// MsgCreateWallet, MsgPropose, MsgApprove, MsgExecute, MsgCancel as transaction messages with
// their signer fields, then the Msg service.
void RegisterInterfaces(chain::InterfaceRegistry& registry);

// The five messages under "korvel/multisig/" + action, in the same order.
void RegisterLegacyAminoCodec(chain::AminoCodec& amino);

}  // namespace korvel::multisig
