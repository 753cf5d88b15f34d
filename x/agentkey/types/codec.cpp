/*
 * Registers the module's messages and its spend authorization with the two codecs. Both functions
 * walk the same table, so a message added there reaches the interface registry and amino together.
 * The authorization is no message and has no signer, so each function registers it separately.
 */
#include "x/agentkey/types/codec.h"

#include <array>
#include <string>

#include "korvel/agentkey/v1/authz.pb.h"
#include "korvel/agentkey/v1/tx.pb.h"

namespace korvel::agentkey {

namespace {

struct MsgEntry {
  const google::protobuf::Message* prototype;
  std::string_view signerField;
  std::string_view aminoName;
};

// Built on first use and kept for the life of the process. The prototypes are protobuf's default
// instances, which the table does not own. Row order is the amino registration order, and the
// array size must grow with a new row.
const std::array<MsgEntry, 8>& messages() {
  static const std::array<MsgEntry, 8> entries = {{
      {&v1::MsgRegisterAgentKey::default_instance(), "master", "korvel/agentkey/RegisterAgentKey"},
      {&v1::MsgRevokeAgentKey::default_instance(), "master", "korvel/agentkey/RevokeAgentKey"},
      {&v1::MsgUpdateAgentKey::default_instance(), "master", "korvel/agentkey/UpdateAgentKey"},
      {&v1::MsgRegisterEncryptionKey::default_instance(), "master",
       "korvel/agentkey/RegisterEncryptionKey"},
      {&v1::MsgSetTokenPolicy::default_instance(), "master", "korvel/agentkey/SetTokenPolicy"},
      {&v1::MsgRemoveTokenPolicy::default_instance(), "master",
       "korvel/agentkey/RemoveTokenPolicy"},
      {&v1::MsgSetTokenMode::default_instance(), "master", "korvel/agentkey/SetTokenMode"},
      {&v1::MsgTransferToken::default_instance(), "from", "korvel/agentkey/TransferToken"},
  }};
  return entries;
}

}  // namespace

void RegisterInterfaces(chain::InterfaceRegistry& registry) {
  for (const auto& m : messages()) registry.registerMsg(*m.prototype, {std::string(m.signerField)});
  registry.registerImplementation<v1::KorvelSpendAuthorization>(chain::kAuthorizationInterface);
  registry.registerMsgService(kMsgServiceName);
}

void RegisterLegacyAminoCodec(chain::AminoCodec& amino) {
  for (const auto& m : messages()) amino.registerConcrete(*m.prototype, std::string(m.aminoName));
  amino.registerConcrete(v1::KorvelSpendAuthorization::default_instance(),
                         "korvel/agentkey/KorvelSpendAuthorization");
}

}  // namespace korvel::agentkey
