/*
 * Builds the daemon's message codec from a list of module registrations. Each entry carries up to
 * two callbacks, which the constructor runs in list order against one interface registry and one
 * amino codec before it seals the latter. After that packMsg and unpackAccount, both const, only
 * consult the registry. A message type left out of the registrations is refused when it is packed,
 * so a new message needs an entry in the list first.
 */
#include "cmd/korvel-miner/chain_access/tx_codec.h"

#include <google/protobuf/descriptor.h>

#include "cosmos/auth/v1beta1/auth.pb.h"
#include "cosmos/bank/v1beta1/tx.pb.h"
#include "cosmos/evm/crypto/v1/ethsecp256k1/keys.pb.h"
#include "cosmos/staking/v1beta1/tx.pb.h"
#include "korvel/agentkey/v1/authz.pb.h"
#include "x/korvel/types/codec.h"
#include "x/multisig/types/codec.h"
#include "x/storage/types/codec.h"

namespace korvel::miner {

namespace {

// Registers a linked message service's requests as transaction messages.
void registerServiceIfLinked(chain::InterfaceRegistry& r, std::string_view service) {
  // The pool holds the schemas linked into the program and gives null for an unknown name. In that
  // case nothing is registered and no error appears here; the gap shows up later, when packMsg
  // refuses the service's messages.
  if (google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service))) {
    r.registerMsgService(service);
  }
}

}  // namespace

std::vector<ModuleRegistration> txCodecModules() {
  std::vector<ModuleRegistration> out;
  out.push_back({"auth",
                 [](chain::InterfaceRegistry& r) {
                   // Registering under kAccountInterface is what lets unpackAccount accept this
                   // record, since it asks the registry for the same interface name.
                   r.registerImplementation<cosmos::auth::v1beta1::BaseAccount>(kAccountInterface);
                 },
                 nullptr});
  out.push_back({"bank",
                 [](chain::InterfaceRegistry& r) {
                   r.registerMsg(cosmos::bank::v1beta1::MsgSend::default_instance(),
                                 {"from_address"});
                 },
                 nullptr});
  out.push_back({"staking",
                 [](chain::InterfaceRegistry& r) {
                   r.registerMsg(cosmos::staking::v1beta1::MsgDelegate::default_instance(),
                                 {"delegator_address"});
                   r.registerMsg(cosmos::staking::v1beta1::MsgUndelegate::default_instance(),
                                 {"delegator_address"});
                 },
                 nullptr});
  // The governance schemas are not part of this program; its registration would add types the
  // daemon never sends.
  out.push_back({"gov", nullptr, nullptr});
  out.push_back({"evm",
                 [](chain::InterfaceRegistry& r) {
                   // The constructor registers this key again, so a custom module list without
                   // this entry still gets it. With the default list the registration runs twice,
                   // which the registry has to accept.
                   r.registerImplementation<cosmos::evm::crypto::v1::ethsecp256k1::PubKey>(
                       kPubKeyInterface);
                 },
                 nullptr});
  out.push_back({std::string(storage::kModuleName), storage::RegisterInterfaces,
                 storage::RegisterLegacyAminoCodec});
  // Until the agent-key module brings its own registrations, its message service is
  // registered from the linked schema.
  out.push_back({"agentkey",
                 [](chain::InterfaceRegistry& r) {
                   registerServiceIfLinked(r, "korvel.agentkey.v1.Msg");
                   // Unlike the service above, which is looked up by name at run time, this type
                   // is named in C++ and must be there at build time.
                   r.registerImplementation<::korvel::agentkey::v1::KorvelSpendAuthorization>(
                       chain::kAuthorizationInterface);
                 },
                 nullptr});
  out.push_back({std::string(multisig::kModuleName), multisig::RegisterInterfaces,
                 multisig::RegisterLegacyAminoCodec});
  out.push_back({std::string(moderation::kModuleName), moderation::RegisterInterfaces,
                 moderation::RegisterLegacyAminoCodec});
  return out;
}

TxCodec::TxCodec(const std::vector<ModuleRegistration>& modules) {
  for (const auto& m : modules) {
    // Both callbacks are tested because calling an empty std::function throws. The "gov" entry has
    // neither, so it passes through the loop and adds nothing.
    if (m.registerInterfaces) m.registerInterfaces(registry_);
    if (m.registerLegacyAmino) m.registerLegacyAmino(amino_);
  }
  // The EVM chain's keys sign every transaction of the daemon.
  registry_.registerImplementation<cosmos::evm::crypto::v1::ethsecp256k1::PubKey>(kPubKeyInterface);
  // Sealing has to follow the loop, as the modules' amino callbacks still write to the codec
  // there.
  amino_.seal();
}

Result<google::protobuf::Any> TxCodec::packMsg(const google::protobuf::Message& msg) const {
  const std::string url = chain::typeUrlOf(msg);
  // The check is against the transaction message interface, so a type registered only under
  // another interface, such as a public key, is refused too. MsgSend is looked up as
  // "/cosmos.bank.v1beta1.MsgSend".
  if (!registry_.implements(chain::kMsgInterface, url)) {
    return failf("{} is not a registered transaction message", url);
  }
  return chain::packAny(msg);
}

Result<std::unique_ptr<google::protobuf::Message>> TxCodec::unpackAccount(
    const google::protobuf::Any& account) const {
  return registry_.unpackAny(account, kAccountInterface);
}

}  // namespace korvel::miner
