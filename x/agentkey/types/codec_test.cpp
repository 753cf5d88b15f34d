/*
 * Checks what the two registration functions leave in fresh codecs. The first test counts the
 * messages, looks up the authorization and service, and resolves signers from real messages. The
 * second compares the amino table entry by entry, so a new message has to be added to both tests.
 */
#include "x/agentkey/types/codec.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "korvel/agentkey/v1/tx.pb.h"

namespace korvel::agentkey {
namespace {

TEST(AgentKeyCodec, MessagesAuthorizationAndService) {
  chain::InterfaceRegistry registry;
  RegisterInterfaces(registry);
  EXPECT_EQ(registry.implementations(chain::kMsgInterface).size(), 8u);
  EXPECT_EQ(registry.implementations(chain::kAuthorizationInterface),
            (std::vector<std::string>{"/korvel.agentkey.v1.KorvelSpendAuthorization"}));
  EXPECT_EQ(registry.msgServices(), (std::vector<std::string>{"korvel.agentkey.v1.Msg"}));

  // Two different 20-byte addresses, so that signers taken from the wrong message or field would
  // show up.
  const Bytes master(20, 1), owner(20, 2);
  v1::MsgRevokeAgentKey revoke;
  revoke.set_master(chain::accAddressToBech32(master));
  v1::MsgTransferToken transfer;
  transfer.set_from(chain::accAddressToBech32(owner));
  EXPECT_EQ(*registry.signers(revoke), std::vector<Bytes>{master});
  // The transfer's signer comes from its "from" field, the one exception to "master" in the table.
  EXPECT_EQ(*registry.signers(transfer), std::vector<Bytes>{owner});
}

// The comparison covers order as well as names; the authorization comes last because it is
// registered after the message loop.
TEST(AgentKeyCodec, AminoNamesInOrder) {
  chain::AminoCodec amino;
  RegisterLegacyAminoCodec(amino);
  using Entry = std::pair<std::string, std::string>;
  EXPECT_EQ(amino.entries(),
            (std::vector<Entry>{
                {"korvel.agentkey.v1.MsgRegisterAgentKey", "korvel/agentkey/RegisterAgentKey"},
                {"korvel.agentkey.v1.MsgRevokeAgentKey", "korvel/agentkey/RevokeAgentKey"},
                {"korvel.agentkey.v1.MsgUpdateAgentKey", "korvel/agentkey/UpdateAgentKey"},
                {"korvel.agentkey.v1.MsgRegisterEncryptionKey",
                 "korvel/agentkey/RegisterEncryptionKey"},
                {"korvel.agentkey.v1.MsgSetTokenPolicy", "korvel/agentkey/SetTokenPolicy"},
                {"korvel.agentkey.v1.MsgRemoveTokenPolicy", "korvel/agentkey/RemoveTokenPolicy"},
                {"korvel.agentkey.v1.MsgSetTokenMode", "korvel/agentkey/SetTokenMode"},
                {"korvel.agentkey.v1.MsgTransferToken", "korvel/agentkey/TransferToken"},
                {"korvel.agentkey.v1.KorvelSpendAuthorization",
                 "korvel/agentkey/KorvelSpendAuthorization"},
            }));
}

}  // namespace
}  // namespace korvel::agentkey
