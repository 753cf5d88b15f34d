/*
 * Feeds one table of message prototypes to two registries: the interface registry gets each
 * message with its signer field, the amino codec gets it under a name derived from its descriptor.
 * A message added to the table therefore reaches both, once the array size is raised with it.
 */
#include "x/retrieval/types/codec.h"

#include <array>
#include <string>

#include "korvel/retrieval/v1/tx.pb.h"

namespace korvel::retrieval {

namespace {

struct MsgEntry {
  // Not owned: it points at protobuf's default instance, which outlives the table.
  const google::protobuf::Message* prototype;
  std::string_view signerField;
};

const std::array<MsgEntry, 9>& messages() {
  static const std::array<MsgEntry, 9> entries = {{
      {&v1::MsgRegisterRetrievalNode::default_instance(), "operator"},
      {&v1::MsgTopUpRetrievalStake::default_instance(), "operator"},
      {&v1::MsgUpdateRetrievalNode::default_instance(), "operator"},
      {&v1::MsgUnregisterRetrievalNode::default_instance(), "operator"},
      {&v1::MsgWithdrawRetrievalStake::default_instance(), "operator"},
      {&v1::MsgSlashRetrievalNode::default_instance(), "authority"},
      {&v1::MsgUpdateParams::default_instance(), "authority"},
      {&v1::MsgSubmitRetrievalProbe::default_instance(), "submitter"},
      {&v1::MsgSetProbeAnswerer::default_instance(), "operator"},
  }};
  return entries;
}

std::string aminoName(const google::protobuf::Message& m) {
  std::string name = m.GetDescriptor()->name();
  // Only a leading "Msg" is cut, so MsgUpdateParams becomes "korvel/retrieval/UpdateParams".
  if (name.starts_with("Msg")) name.erase(0, 3);
  return "korvel/retrieval/" + name;
}

}  // namespace

void RegisterInterfaces(chain::InterfaceRegistry& registry) {
  for (const auto& m : messages()) registry.registerMsg(*m.prototype, {std::string(m.signerField)});
  registry.registerMsgService(kMsgServiceName);
}

void RegisterLegacyAminoCodec(chain::AminoCodec& amino) {
  for (const auto& m : messages()) amino.registerConcrete(*m.prototype, aminoName(*m.prototype));
}

}  // namespace korvel::retrieval
