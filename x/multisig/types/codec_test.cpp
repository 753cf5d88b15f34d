/*
 * Pins what the two registration functions put into a fresh registry and a fresh codec. The first
 * test checks the message list, the service name and the signer extracted from a filled message of
 * each type; the second checks the pairing of message names with amino names. Lists are compared
 * as whole vectors, so a missing, extra or reordered entry fails.
 */
#include "x/multisig/types/codec.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "korvel/multisig/v1/tx.pb.h"

namespace korvel::multisig {
namespace {

TEST(MultisigCodec, FiveMessagesWithTheirSignersAndTheMsgService) {
  chain::InterfaceRegistry registry;
  RegisterInterfaces(registry);
  EXPECT_EQ(registry.implementations(chain::kMsgInterface),
            (std::vector<std::string>{
                "/korvel.multisig.v1.MsgCreateWallet", "/korvel.multisig.v1.MsgPropose",
                "/korvel.multisig.v1.MsgApprove", "/korvel.multisig.v1.MsgExecute",
                "/korvel.multisig.v1.MsgCancel"}));
  EXPECT_EQ(registry.msgServices(), (std::vector<std::string>{"korvel.multisig.v1.Msg"}));

  // Five different addresses, so a signer read from the wrong message field cannot match by
  // chance.
  const Bytes a(20, 1), b(20, 2), c(20, 3), d(20, 4), e(20, 5);
  v1::MsgCreateWallet create;
  create.set_creator(chain::accAddressToBech32(a));
  // A second address in the message: the signer has to come out as creator a, not as member e.
  create.add_members(chain::accAddressToBech32(e));
  v1::MsgPropose propose;
  propose.set_proposer(chain::accAddressToBech32(b));
  v1::MsgApprove approve;
  approve.set_member(chain::accAddressToBech32(c));
  v1::MsgExecute execute;
  execute.set_executor(chain::accAddressToBech32(d));
  v1::MsgCancel cancel;
  cancel.set_member(chain::accAddressToBech32(e));
  struct Case {
    const google::protobuf::Message& msg;
    Bytes signer;
  } cases[] = {{create, a}, {propose, b}, {approve, c}, {execute, d}, {cancel, e}};
  for (const auto& c : cases) {
    auto signers = registry.signers(c.msg);
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(signers) << signers.error().text();
    EXPECT_EQ(*signers, std::vector<Bytes>{c.signer}) << c.msg.GetDescriptor()->name();
  }
}

TEST(MultisigCodec, AminoNames) {
  chain::AminoCodec amino;
  RegisterLegacyAminoCodec(amino);
  using Entry = std::pair<std::string, std::string>;
  EXPECT_EQ(amino.entries(),
            (std::vector<Entry>{
                {"korvel.multisig.v1.MsgCreateWallet", "korvel/multisig/CreateWallet"},
                {"korvel.multisig.v1.MsgPropose", "korvel/multisig/Propose"},
                {"korvel.multisig.v1.MsgApprove", "korvel/multisig/Approve"},
                {"korvel.multisig.v1.MsgExecute", "korvel/multisig/Execute"},
                {"korvel.multisig.v1.MsgCancel", "korvel/multisig/Cancel"},
            }));
}

}  // namespace
}  // namespace korvel::multisig
