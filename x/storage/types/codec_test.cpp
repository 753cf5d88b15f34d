/*
 * Pins down what the storage module registers: which messages, in which order, under which names
 * and with which signer fields. The expected names are written out by hand rather than taken from
 * the code under test, so a reordered, dropped or added message fails a comparison. The first two
 * tests compare whole lists for the interface registry and the amino codec. The last two use the
 * registry as a transaction decoder would, unpacking messages and asking for their signers.
 */
#include "x/storage/types/codec.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "cosmos/tx/v1beta1/tx.pb.h"
#include "korvel/storage/v1/tx.pb.h"

namespace korvel::storage {
namespace {

// Short names; the test puts "/korvel.storage.v1." in front to form type URLs. The first 32 follow
// the fixed list, the last four come from the services, and a new message has to be entered at its
// exact position.
const std::vector<std::string> kInterfaceOrder = {
    "MsgCreateIntent",
    "MsgBatchCommit",
    "MsgReassignShards",
    "MsgFinalizeDeal",
    "MsgRegisterMiner",
    "MsgDeregisterMiner",
    "MsgAdjustCapacity",
    "MsgRenewDeal",
    "MsgTerminateDeal",
    "MsgTransferIntent",
    "MsgSettleIntent",
    "MsgPermanentFundTopUp",
    "MsgLegacyDelegateStake",
    "MsgLegacyUndelegateStake",
    "MsgSubmitProof",
    "MsgAnnounceProvider",
    "MsgExpireChallenge",
    "MsgCreateCollection",
    "MsgAppendRecord",
    "MsgRemoveRecord",
    "MsgPutKeyEnvelope",
    "MsgRevokeShare",
    "MsgRequestRepair",
    "MsgClaimRepair",
    "MsgCompleteRepair",
    "MsgClaimMiningRewards",
    "MsgUpdateParams",
    "MsgCompensateDataLoss",
    "MsgStartMinerDrain",
    "MsgCancelMinerDrain",
    "MsgFundMinerDrain",
    "MsgReportDeliveryFailure",
    // Added by the service registrations, in service order.
    "MsgReimburseRelayer",
    "MsgCompleteDelete",
    "MsgCreateUploadSession",
    "MsgCloseUploadSession",
};

// Names without "Msg", since both the message name and the amino name are built from them.
const std::vector<std::string> kAminoOrder = {
    "CreateIntent",        "BatchCommit",           "ReassignShards",     "FinalizeDeal",
    "RegisterMiner",       "DeregisterMiner",       "AdjustCapacity",     "RenewDeal",
    "TerminateDeal",       "TransferIntent",        "SettleIntent",       "PermanentFundTopUp",
    "LegacyDelegateStake", "LegacyUndelegateStake", "SubmitProof",        "AnnounceProvider",
    "ExpireChallenge",     "CreateCollection",      "AppendRecord",       "RemoveRecord",
    "PutKeyEnvelope",      "RevokeShare",           "ClaimMiningRewards", "UpdateParams",
    "ReimburseRelayer",    "CompensateDataLoss",    "StartMinerDrain",    "CancelMinerDrain",
    "FundMinerDrain",      "ReportDeliveryFailure",
};

// Compares whole vectors, so a swap of two messages fails as surely as a missing one.
TEST(StorageCodec, InterfacesInOrderThenServices) {
  chain::InterfaceRegistry registry;
  RegisterInterfaces(registry);
  std::vector<std::string> want;
  for (const auto& n : kInterfaceOrder) want.push_back("/korvel.storage.v1." + n);
  EXPECT_EQ(registry.implementations(chain::kMsgInterface), want);
  EXPECT_EQ(registry.msgServices(),
            (std::vector<std::string>{"korvel.storage.v1.Msg", "korvel.storage.v1.Collections"}));
  // Registering again (host and daemon both do) changes nothing.
  RegisterInterfaces(registry);
  // 32 listed messages plus 4 from the services; a second pass that appended duplicates would
  // raise the count.
  EXPECT_EQ(registry.implementations(chain::kMsgInterface).size(), 36u);
}

TEST(StorageCodec, AminoNamesInOrder) {
  chain::AminoCodec amino;
  RegisterLegacyAminoCodec(amino);
  // Stops the test on a size mismatch, because the loop below indexes entries() by the expected
  // list's positions.
  ASSERT_EQ(amino.entries().size(), kAminoOrder.size());
  for (size_t i = 0; i < kAminoOrder.size(); ++i) {
    EXPECT_EQ(amino.entries()[i].first, "korvel.storage.v1.Msg" + kAminoOrder[i]);
    EXPECT_EQ(amino.entries()[i].second, "korvel/storage/" + kAminoOrder[i]);
  }
  // The six that make up the difference between 36 interface messages and 30 amino names: three
  // from the fixed list and three that only the services add.
  for (const char* none :
       {"MsgRequestRepair", "MsgClaimRepair", "MsgCompleteRepair", "MsgCompleteDelete",
        "MsgCreateUploadSession", "MsgCloseUploadSession"}) {
    EXPECT_FALSE(amino.nameOf(std::string("korvel.storage.v1.") + none).has_value()) << none;
  }
  EXPECT_TRUE(ModuleAminoCodec().sealed());
  // The shared codec must hold the same pairs in the same order as one filled directly.
  EXPECT_EQ(ModuleAminoCodec().entries(), amino.entries());
}

// Puts a message without an amino name and one with such a name in the same body, so the first
// must not keep either from being decoded.
TEST(StorageCodec, TransactionWithAMessageWithoutAminoNameDecodes) {
  chain::InterfaceRegistry registry;
  RegisterInterfaces(registry);
  // The address is the bech32 text of 20 bytes of 0x11; signers() has to turn it back into those
  // raw bytes.
  const std::string miner = chain::accAddressToBech32(Bytes(20, 0x11));
  v1::MsgCompleteDelete del;
  del.set_signer(miner);
  del.set_task_id("intent_1:2:5");
  v1::MsgSubmitProof proof;
  proof.set_signer(miner);
  proof.mutable_proof()->set_challenge_id("ch_1");
  cosmos::tx::v1beta1::TxBody body;
  *body.add_messages() = chain::packAny(del);
  *body.add_messages() = chain::packAny(proof);
  EXPECT_EQ(body.messages(1).type_url(), "/korvel.storage.v1.MsgSubmitProof");

  cosmos::tx::v1beta1::TxBody decoded;
  // The body goes through its wire bytes, so the loop works on decoded messages and not on the
  // objects built above.
  ASSERT_TRUE(chain::unmarshal(chain::marshal(body), decoded).has_value());
  for (const auto& any : decoded.messages()) {
    auto msg = registry.unpackAny(any, chain::kMsgInterface);
    ASSERT_TRUE(msg.has_value()) << any.type_url();
    auto signers = registry.signers(**msg);
    ASSERT_TRUE(signers.has_value()) << any.type_url();
    EXPECT_EQ(*signers, std::vector<Bytes>{Bytes(20, 0x11)});
  }
}

// Runs over what the registry reports instead of a list of its own, so a newly registered message
// is covered at once and must have its signer field known here.
TEST(StorageCodec, EveryMessageHasItsSignerField) {
  chain::InterfaceRegistry registry;
  RegisterInterfaces(registry);
  const std::string addr = chain::accAddressToBech32(Bytes(20, 0x22));
  // The exceptions are repeated by hand as a check on signerFieldOf; a name missing here is
  // expected to use "signer".
  std::map<std::string, std::string> special = {
      {"MsgExpireChallenge", "authority"},     {"MsgReimburseRelayer", "authority"},
      {"MsgCompensateDataLoss", "authority"},  {"MsgUpdateParams", "authority"},
      {"MsgLegacyDelegateStake", "delegator"}, {"MsgLegacyUndelegateStake", "delegator"},
      {"MsgCreateUploadSession", "user"},      {"MsgCloseUploadSession", "user"},
  };
  for (const std::string& url : registry.implementations(chain::kMsgInterface)) {
    const google::protobuf::Message* proto = registry.prototype(url);
    ASSERT_NE(proto, nullptr) << url;
    // New() hands over ownership of a fresh mutable message; the prototype itself is shared and
    // must not be changed.
    std::unique_ptr<google::protobuf::Message> msg(proto->New());
    const std::string& name = msg->GetDescriptor()->name();
    const std::string field = special.count(name) ? special[name] : "signer";
    const auto* f = msg->GetDescriptor()->FindFieldByName(field);
    // Without this stop, a wrong field name would pass a null descriptor to SetString.
    ASSERT_NE(f, nullptr) << url;
    // Reflection sets the field by name, which lets one loop serve all message types. Only this
    // field is filled, so the signer found must come from it.
    msg->GetReflection()->SetString(msg.get(), f, addr);
    auto signers = registry.signers(*msg);
    ASSERT_TRUE(signers.has_value()) << url << ": " << signers.error().text();
    EXPECT_EQ(*signers, std::vector<Bytes>{Bytes(20, 0x22)}) << url;
  }
}

}  // namespace
}  // namespace korvel::storage
