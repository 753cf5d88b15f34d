/*
 * Runs both registration functions against empty registries and compares the complete ordered
 * lists they leave behind, so a missing, extra or moved message fails. The two lists have
 * different orders: the stake pair closes the interface list but follows Restore in the amino
 * list. The first test also resolves signers from filled-in messages, which shows that the
 * registered signer fields point at real address fields.
 */
#include "x/korvel/types/codec.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "korvel/moderation/v1/tx.pb.h"

namespace korvel::moderation {
namespace {

TEST(ModerationCodec, NineTypesThenTheServiceWithEverySigner) {
  chain::InterfaceRegistry registry;
  RegisterInterfaces(registry);
  const std::string p = "/korvel.moderation.v1.";
  // The nine types registered directly come first; the stake pair ends the list because only the
  // service registration that follows brings it in.
  EXPECT_EQ(registry.implementations(chain::kMsgInterface),
            (std::vector<std::string>{
                p + "MsgFreeze", p + "MsgBlock", p + "MsgDeleteIntent", p + "MsgRestore",
                p + "MsgReport", p + "MsgWithdrawReport", p + "MsgResolveReports",
                p + "MsgUpdateOperators", p + "MsgUpdateParams", p + "MsgDepositReportStake",
                p + "MsgWithdrawReportStake"}));
  EXPECT_EQ(registry.msgServices(), (std::vector<std::string>{"korvel.moderation.v1.Msg"}));

  // The address goes into the messages as bech32 text, while signers are expected back as the 20
  // raw bytes.
  const Bytes a(20, 1);
  const std::string text = chain::accAddressToBech32(a);
  v1::MsgFreeze freeze;
  freeze.set_operator_(text);
  v1::MsgBlock block;
  block.set_committee(text);
  v1::MsgDepositReportStake dep;
  dep.set_reporter(text);
  v1::MsgWithdrawReportStake wd;
  wd.set_reporter(text);
  v1::MsgUpdateParams up;
  up.set_authority(text);
  // These five messages cover four different signer fields: operator, committee, reporter and
  // authority.
  for (const google::protobuf::Message* m :
       std::initializer_list<const google::protobuf::Message*>{&freeze, &block, &dep, &wd, &up}) {
    auto signers = registry.signers(*m);
    ASSERT_TRUE(signers) << signers.error().text();
    EXPECT_EQ(*signers, std::vector<Bytes>{a}) << m->GetDescriptor()->name();
  }
}

TEST(ModerationCodec, AminoNamesInTableOrder) {
  chain::AminoCodec amino;
  RegisterLegacyAminoCodec(amino);
  using Entry = std::pair<std::string, std::string>;
  // Amino entries carry the bare protobuf name, without the leading slash of the type URLs above.
  const std::string p = "korvel.moderation.v1.";
  EXPECT_EQ(amino.entries(),
            (std::vector<Entry>{
                {p + "MsgFreeze", "korvel/moderation/Freeze"},
                {p + "MsgBlock", "korvel/moderation/Block"},
                {p + "MsgDeleteIntent", "korvel/moderation/DeleteIntent"},
                {p + "MsgRestore", "korvel/moderation/Restore"},
                {p + "MsgDepositReportStake", "korvel/moderation/DepositStake"},
                {p + "MsgWithdrawReportStake", "korvel/moderation/WithdrawStake"},
                {p + "MsgReport", "korvel/moderation/Report"},
                {p + "MsgWithdrawReport", "korvel/moderation/WithdrawReport"},
                {p + "MsgResolveReports", "korvel/moderation/ResolveReports"},
                {p + "MsgUpdateOperators", "korvel/moderation/UpdateOperators"},
                {p + "MsgUpdateParams", "korvel/moderation/UpdateParams"},
            }));
}

}  // namespace
}  // namespace korvel::moderation
