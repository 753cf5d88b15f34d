/*
 * Holds one table of five messages, each with its signer field and amino name, and walks it for
 * both registrations, so the interface registry and the amino codec receive the same messages in
 * the same order.
 */
#include "x/multisig/types/codec.h"

#include <array>
#include <string>

#include "korvel/multisig/v1/tx.pb.h"

namespace korvel::multisig {

namespace {

struct MsgEntry {
  const google::protobuf::Message* prototype;
  std::string_view signerField;
  std::string_view aminoName;
};

const std::array<MsgEntry, 5>& messages() {
  // Built on the first call and shared by later ones. The prototypes point at protobuf's default
  // instances, which the table does not own.
  static const std::array<MsgEntry, 5> entries = {{
      {&v1::MsgCreateWallet::default_instance(), "creator", "korvel/multisig/CreateWallet"},
      {&v1::MsgPropose::default_instance(), "proposer", "korvel/multisig/Propose"},
      {&v1::MsgApprove::default_instance(), "member", "korvel/multisig/Approve"},
      {&v1::MsgExecute::default_instance(), "executor", "korvel/multisig/Execute"},
      {&v1::MsgCancel::default_instance(), "member", "korvel/multisig/Cancel"},
  }};
  return entries;
}

}  // namespace

void RegisterInterfaces(chain::InterfaceRegistry& registry) {
  for (const auto& m : messages()) registry.registerMsg(*m.prototype, {std::string(m.signerField)});
  registry.registerMsgService(kMsgServiceName);
}

void RegisterLegacyAminoCodec(chain::AminoCodec& amino) {
  for (const auto& m : messages()) amino.registerConcrete(*m.prototype, std::string(m.aminoName));
}

}  // namespace korvel::multisig
