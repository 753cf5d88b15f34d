/*
 * Compares what the daemon's TxCodec registers with what the chain's own modules register on a
 * ChainHost. Each test adds one module to a fresh host, then compares the message type URLs and
 * amino names of that module's package, and checks that signers are read from a message. A message
 * added to a module but not to the codec makes the lists differ.
 */
#include "cmd/korvel-miner/chain_access/tx_codec.h"

#include <memory>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "korvel/multisig/v1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "korvel/moderation/v1/tx.pb.h"
#include "x/korvel/module.h"
#include "x/multisig/module.h"

namespace korvel::miner {
namespace {

// The closing dot keeps a package whose name merely begins the same from matching.
constexpr std::string_view kMultisigPackage = "korvel.multisig.";

constexpr std::string_view kModerationPackage = "korvel.moderation.";

// Keeps the registry's order, so comparing two results compares order as well as content.
std::vector<std::string> msgUrlsOf(const chain::InterfaceRegistry& r, std::string_view package) {
  std::vector<std::string> out;
  for (auto& url : r.implementations(chain::kMsgInterface)) {
    // Type URLs start with "/", as in "/korvel.multisig.v1.MsgApprove", while the package
    // constants do not.
    if (url.starts_with("/" + std::string(package))) out.push_back(url);
  }
  return out;
}
std::vector<std::string> multisigMsgUrls(const chain::InterfaceRegistry& r) {
  return msgUrlsOf(r, kMultisigPackage);
}

// Amino entries are matched on their first member, the message's full name, which has no leading
// "/".
std::vector<std::pair<std::string, std::string>> aminoOf(const chain::AminoCodec& a,
                                                         std::string_view package) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : a.entries()) {
    if (e.first.starts_with(package)) out.push_back(e);
  }
  return out;
}
std::vector<std::pair<std::string, std::string>> multisigAmino(const chain::AminoCodec& a) {
  return aminoOf(a, kMultisigPackage);
}

TEST(TxCodec, MultisigRegistrationsAreTheModulesOwn) {
  TxCodec codec;
  ::korvel::testing::ChainHost host;
  const auto& key = host.storeKey("multisig");
  host.addModule(std::make_shared<multisig::AppModule>(multisig::Keeper(host.codec(), key, "")));

  EXPECT_EQ(multisigMsgUrls(codec.registry()), multisigMsgUrls(host.registry()));
  // The fixed count stops the comparison above from passing with two empty lists. It has to change
  // when the module gains or loses a message.
  EXPECT_EQ(multisigMsgUrls(codec.registry()).size(), 5u);
  EXPECT_EQ(multisigAmino(codec.amino()), multisigAmino(host.amino()));
  EXPECT_EQ(codec.amino().nameOf("korvel.multisig.v1.MsgCreateWallet"),
            "korvel/multisig/CreateWallet");

  // The daemon packs a multisig message and reads its signer as the chain does.
  multisig::v1::MsgApprove approve;
  // A 20-byte address in its text form; the signer read back below must be the same 20 bytes.
  approve.set_member(chain::accAddressToBech32(Bytes(20, 3)));
  approve.set_proposal_id("prop_cb1e6e229c6a");
  auto any = codec.packMsg(approve);
  ASSERT_TRUE(any) << any.error().text();
  EXPECT_EQ(any->type_url(), "/korvel.multisig.v1.MsgApprove");
  auto daemonSigners = codec.registry().signers(approve);
  auto hostSigners = host.registry().signers(approve);
  ASSERT_TRUE(daemonSigners && hostSigners);
  EXPECT_EQ(*daemonSigners, *hostSigners);
  EXPECT_EQ(*daemonSigners, std::vector<Bytes>{Bytes(20, 3)});
}

TEST(TxCodec, ModerationRegistrationsAreTheModulesOwn) {
  TxCodec codec;
  ::korvel::testing::ChainHost host;
  const auto& key = host.storeKey("korvel");
  // The three null arguments serve here because the test only reads registrations and does not run
  // the module's messages.
  host.addModule(std::make_shared<moderation::AppModule>(
      moderation::Keeper(host.codec(), key, "", nullptr, nullptr, nullptr, "akvl")));

  EXPECT_EQ(msgUrlsOf(codec.registry(), kModerationPackage),
            msgUrlsOf(host.registry(), kModerationPackage));
  EXPECT_EQ(msgUrlsOf(codec.registry(), kModerationPackage).size(), 11u);
  EXPECT_EQ(aminoOf(codec.amino(), kModerationPackage), aminoOf(host.amino(), kModerationPackage));
  // The amino name need not repeat the message's name: MsgDepositReportStake is registered as
  // DepositStake.
  EXPECT_EQ(codec.amino().nameOf("korvel.moderation.v1.MsgDepositReportStake"),
            "korvel/moderation/DepositStake");

  moderation::v1::MsgWithdrawReportStake withdraw;
  withdraw.set_reporter(chain::accAddressToBech32(Bytes(20, 4)));
  // Signer lookup finds the address in the reporter field here, where the multisig message used
  // member.
  auto daemonSigners = codec.registry().signers(withdraw);
  ASSERT_TRUE(daemonSigners) << daemonSigners.error().text();
  EXPECT_EQ(*daemonSigners, std::vector<Bytes>{Bytes(20, 4)});
}

}  // namespace
}  // namespace korvel::miner
