/*
 * Registers the moderation messages with the host's interface registry and its legacy Amino codec.
 * Both registrations walk one table, so a new message needs a single entry that gives its
 * prototype, signer field and Amino name. The service is registered last, after the messages and
 * signer fields it relies on.
 */
#include "x/korvel/types/codec.h"

#include <array>
#include <string>

#include "korvel/moderation/v1/tx.pb.h"

namespace korvel::moderation {

namespace {

struct MsgEntry {
  const google::protobuf::Message* prototype;
  // The field's name in the proto definition: "operator", although the C++ setter is
  // set_operator_.
  std::string_view signerField;
  // Written out, not derived from the type: MsgDepositReportStake goes by
  // korvel/moderation/DepositStake.
  std::string_view aminoName;
  bool registeredAlone;  // one of the nine registered before the service
};

// Built on first call, which avoids depending on the initialization order of the generated message
// code. The prototypes belong to that code and are not freed here.
const std::array<MsgEntry, 11>& messages() {
  static const std::array<MsgEntry, 11> entries = {{
      {&v1::MsgFreeze::default_instance(), "operator", "korvel/moderation/Freeze", true},
      {&v1::MsgBlock::default_instance(), "committee", "korvel/moderation/Block", true},
      {&v1::MsgDeleteIntent::default_instance(), "committee", "korvel/moderation/DeleteIntent",
       true},
      {&v1::MsgRestore::default_instance(), "committee", "korvel/moderation/Restore", true},
      {&v1::MsgDepositReportStake::default_instance(), "reporter",
       "korvel/moderation/DepositStake", false},
      {&v1::MsgWithdrawReportStake::default_instance(), "reporter",
       "korvel/moderation/WithdrawStake", false},
      {&v1::MsgReport::default_instance(), "reporter", "korvel/moderation/Report", true},
      {&v1::MsgWithdrawReport::default_instance(), "reporter",
       "korvel/moderation/WithdrawReport", true},
      {&v1::MsgResolveReports::default_instance(), "committee",
       "korvel/moderation/ResolveReports", true},
      {&v1::MsgUpdateOperators::default_instance(), "authority",
       "korvel/moderation/UpdateOperators", true},
      {&v1::MsgUpdateParams::default_instance(), "authority", "korvel/moderation/UpdateParams",
       true},
  }};
  return entries;
}

}  // namespace

void RegisterInterfaces(chain::InterfaceRegistry& registry) {
  for (const auto& m : messages()) {
    if (m.registeredAlone) {
      registry.registerMsg(*m.prototype, {std::string(m.signerField)});
    } else {
      // The two stake messages only have their signer field recorded, under the full proto name,
      // and are not registered one by one.
      registry.registerSignerFields(m.prototype->GetDescriptor()->full_name(),
                                    {std::string(m.signerField)});
    }
  }
  registry.registerMsgService(kMsgServiceName);
}

void RegisterLegacyAminoCodec(chain::AminoCodec& amino) {
  for (const auto& m : messages()) amino.registerConcrete(*m.prototype, std::string(m.aminoName));
}

}  // namespace korvel::moderation
