/*
 * Registers the module's messages with fresh registries and reads signers and legacy names back,
 * so a wrong entry in the message table shows up here. A second test holds the registered errors
 * to their codespace, codes and texts.
 */
#include "x/retrieval/types/codec.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "korvel/retrieval/v1/tx.pb.h"
#include "x/retrieval/types/errors.h"

namespace korvel::retrieval {
namespace {

TEST(RetrievalCodec, LegacyNamesAndSigners) {
  chain::InterfaceRegistry registry;
  registry.registerInterface(chain::kMsgInterface);
  RegisterInterfaces(registry);
  chain::AminoCodec amino;
  RegisterLegacyAminoCodec(amino);

  const Bytes who(20, 7);
  v1::MsgRegisterRetrievalNode reg;
  // The trailing underscore comes from protobuf, since "operator" is a C++ keyword.
  reg.set_operator_(chain::accAddressToBech32(who));
  v1::MsgSlashRetrievalNode slash;
  slash.set_authority(chain::accAddressToBech32(who));
  v1::MsgSubmitRetrievalProbe submit;
  submit.set_submitter(chain::accAddressToBech32(who));
  // One message for each of the three signer field names in use: operator, authority and
  // submitter.
  for (const google::protobuf::Message* m :
       std::initializer_list<const google::protobuf::Message*>{&reg, &slash, &submit}) {
    auto signers = registry.signers(*m);
    // These two assertions stop the test before the result is dereferenced and its first element
    // read.
    ASSERT_TRUE(signers) << signers.error().text();
    ASSERT_EQ(signers->size(), 1u);
    EXPECT_EQ((*signers)[0], who) << m->GetDescriptor()->name();
  }
  EXPECT_EQ(amino.nameOf(v1::MsgRegisterRetrievalNode::descriptor()->full_name()),
            std::optional<std::string>("korvel/retrieval/RegisterRetrievalNode"));
  EXPECT_EQ(amino.nameOf(v1::MsgUpdateParams::descriptor()->full_name()),
            std::optional<std::string>("korvel/retrieval/UpdateParams"));
  EXPECT_EQ(amino.nameOf(v1::MsgSetProbeAnswerer::descriptor()->full_name()),
            std::optional<std::string>("korvel/retrieval/SetProbeAnswerer"));
}

TEST(RetrievalErrors, CodesAndTexts) {
  const auto errors = RetrievalErrors();
  ASSERT_EQ(errors.size(), 9u);
  for (const RegisteredError* e : errors) {
    EXPECT_EQ(e->codespace, "retrieval");
    // Guards the gap in the numbering: 1307 is followed by 1309.
    EXPECT_NE(e->code, 1308u);
    EXPECT_EQ(e->grpcCode, 2u);
  }
  EXPECT_EQ(ErrFreeQuotaExhausted.code, 1309u);
  EXPECT_EQ(ErrTooManyPendingFreeTxs.text,
            "too many fee-free retrieval transactions pending for this account");
}

}  // namespace
}  // namespace korvel::retrieval
