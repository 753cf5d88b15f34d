/*
 * Registers the storage messages with a chain host: their types, the field of each that holds the
 * signer, and their legacy amino names. Two fixed lists of generated default instances drive this.
 * RegisterInterfaces walks one list and then the methods of two message services, while
 * RegisterLegacyAminoCodec walks the other. Both interface passes ask signerFieldOf for the field,
 * so a message reached twice gets the same answer. The lists are not interchangeable: three repair
 * messages stand only in the first, MsgReimburseRelayer only in the second.
 */
#include "x/storage/types/codec.h"

#include <array>
#include <string>

#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/tx.pb.h"

namespace korvel::storage {

namespace {

using google::protobuf::Message;

// The field that names a message's signer, where it is not `signer`.
std::string signerFieldOf(const Message& m) {
  // The bare name is compared, without its package: "korvel.storage.v1.MsgUpdateParams" is matched
  // as "MsgUpdateParams".
  const std::string& name = m.GetDescriptor()->name();
  if (name == "MsgExpireChallenge" || name == "MsgReimburseRelayer" ||
      name == "MsgCompensateDataLoss" || name == "MsgUpdateParams") {
    return "authority";
  }
  if (name == "MsgLegacyDelegateStake" || name == "MsgLegacyUndelegateStake") return "delegator";
  if (name == "MsgCreateUploadSession" || name == "MsgCloseUploadSession") return "user";
  // The fallback does not check that the field exists, so a new message that keeps its signer
  // elsewhere needs a case above.
  return "signer";
}

// Position in the list is registration order. The array is built on the first call, so it does not
// depend on when static objects elsewhere are initialized. Its size has to match the list: with 31
// entries the last slot would be null and RegisterInterfaces would dereference it, with 33 the
// code would not compile.
const std::array<const Message*, 32>& interfaceOrder() {
  static const std::array<const Message*, 32> order = {
      &v1::MsgCreateIntent::default_instance(),
      &v1::MsgBatchCommit::default_instance(),
      &v1::MsgReassignShards::default_instance(),
      &v1::MsgFinalizeDeal::default_instance(),
      &v1::MsgRegisterMiner::default_instance(),
      &v1::MsgDeregisterMiner::default_instance(),
      &v1::MsgAdjustCapacity::default_instance(),
      &v1::MsgRenewDeal::default_instance(),
      &v1::MsgTerminateDeal::default_instance(),
      &v1::MsgTransferIntent::default_instance(),
      &v1::MsgSettleIntent::default_instance(),
      &v1::MsgPermanentFundTopUp::default_instance(),
      &v1::MsgLegacyDelegateStake::default_instance(),
      &v1::MsgLegacyUndelegateStake::default_instance(),
      &v1::MsgSubmitProof::default_instance(),
      &v1::MsgAnnounceProvider::default_instance(),
      &v1::MsgExpireChallenge::default_instance(),
      &v1::MsgCreateCollection::default_instance(),
      &v1::MsgAppendRecord::default_instance(),
      &v1::MsgRemoveRecord::default_instance(),
      &v1::MsgPutKeyEnvelope::default_instance(),
      &v1::MsgRevokeShare::default_instance(),
      &v1::MsgRequestRepair::default_instance(),
      &v1::MsgClaimRepair::default_instance(),
      &v1::MsgCompleteRepair::default_instance(),
      &v1::MsgClaimMiningRewards::default_instance(),
      &v1::MsgUpdateParams::default_instance(),
      &v1::MsgCompensateDataLoss::default_instance(),
      &v1::MsgStartMinerDrain::default_instance(),
      &v1::MsgCancelMinerDrain::default_instance(),
      &v1::MsgFundMinerDrain::default_instance(),
      &v1::MsgReportDeliveryFailure::default_instance(),
  };
  return order;
}

// Each entry's name must begin with "Msg", because RegisterLegacyAminoCodec cuts three characters
// off without looking at them. An entry here gets an amino name only; the interface registration
// is separate.
const std::array<const Message*, 30>& aminoOrder() {
  static const std::array<const Message*, 30> order = {
      &v1::MsgCreateIntent::default_instance(),
      &v1::MsgBatchCommit::default_instance(),
      &v1::MsgReassignShards::default_instance(),
      &v1::MsgFinalizeDeal::default_instance(),
      &v1::MsgRegisterMiner::default_instance(),
      &v1::MsgDeregisterMiner::default_instance(),
      &v1::MsgAdjustCapacity::default_instance(),
      &v1::MsgRenewDeal::default_instance(),
      &v1::MsgTerminateDeal::default_instance(),
      &v1::MsgTransferIntent::default_instance(),
      &v1::MsgSettleIntent::default_instance(),
      &v1::MsgPermanentFundTopUp::default_instance(),
      &v1::MsgLegacyDelegateStake::default_instance(),
      &v1::MsgLegacyUndelegateStake::default_instance(),
      &v1::MsgSubmitProof::default_instance(),
      &v1::MsgAnnounceProvider::default_instance(),
      &v1::MsgExpireChallenge::default_instance(),
      &v1::MsgCreateCollection::default_instance(),
      &v1::MsgAppendRecord::default_instance(),
      &v1::MsgRemoveRecord::default_instance(),
      &v1::MsgPutKeyEnvelope::default_instance(),
      &v1::MsgRevokeShare::default_instance(),
      &v1::MsgClaimMiningRewards::default_instance(),
      &v1::MsgUpdateParams::default_instance(),
      &v1::MsgReimburseRelayer::default_instance(),
      &v1::MsgCompensateDataLoss::default_instance(),
      &v1::MsgStartMinerDrain::default_instance(),
      &v1::MsgCancelMinerDrain::default_instance(),
      &v1::MsgFundMinerDrain::default_instance(),
      &v1::MsgReportDeliveryFailure::default_instance(),
  };
  return order;
}

// Messages that only a service brings in are appended service by service, so this order shows in
// the registry.
constexpr std::array<std::string_view, 2> kMsgServices = {"korvel.storage.v1.Msg",
                                                          "korvel.storage.v1.Collections"};

}  // namespace

void RegisterInterfaces(chain::InterfaceRegistry& registry) {
  // The list goes first so that its messages take the leading positions, ahead of those the
  // services add.
  for (const Message* m : interfaceOrder()) registry.registerMsg(*m, {signerFieldOf(*m)});
  for (std::string_view service : kMsgServices) {
    registry.registerMsgService(service);
    // The service adds request types the list above leaves out; they get their signer too.
    const auto* d =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
    // A service unknown to the generated pool gives a null descriptor; the loop then runs zero
    // times and no signer fields are added for it.
    for (int i = 0; d != nullptr && i < d->method_count(); ++i) {
      const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(
          d->method(i)->input_type());
      if (proto != nullptr) {
        // Keyed by full name without a leading slash: "korvel.storage.v1.MsgCloseUploadSession"
        // gets "user".
        registry.registerSignerFields(proto->GetDescriptor()->full_name(), {signerFieldOf(*proto)});
      }
    }
  }
}

void RegisterLegacyAminoCodec(chain::AminoCodec& amino) {
  for (const Message* m : aminoOrder()) {
    std::string name = m->GetDescriptor()->name();  // "Msg" + method
    // "MsgSubmitProof" becomes "korvel/storage/SubmitProof".
    amino.registerConcrete(*m, "korvel/storage/" + name.substr(3));
  }
}

const chain::AminoCodec& ModuleAminoCodec() {
  // A local static is initialized once, even when several threads make the first call together.
  // The lambda fills the codec before sealing it, and callers only get a const reference.
  static const chain::AminoCodec codec = [] {
    chain::AminoCodec c;
    RegisterLegacyAminoCodec(c);
    c.seal();
    return c;
  }();
  return codec;
}

}  // namespace korvel::storage
