#pragma once
// The transaction codec of the daemon: one interface registry and one amino codec made from the
// registrations of the chain's modules, plus the Ethereum-style secp256k1 public key. The
// daemon needs from it that the messages it sends pack under "/" + full name and that the
// account record of the auth query unpacks.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "chain/codec.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr std::string_view kPubKeyInterface = "cosmos.crypto.PubKey";
inline constexpr std::string_view kAccountInterface = "cosmos.auth.v1beta1.AccountI";

// One module as the codec sees it: its name and its two registrations (either may be empty).
struct ModuleRegistration {
  std::string name;
  std::function<void(chain::InterfaceRegistry&)> registerInterfaces;
  std::function<void(chain::AminoCodec&)> registerLegacyAmino;
};

// The framework's account, bank, staking and governance modules, the EVM module, and the
// chain's storage, agent-key, multisig and moderation modules, in that order.
std::vector<ModuleRegistration> txCodecModules();

class TxCodec {
 public:
  explicit TxCodec(const std::vector<ModuleRegistration>& modules = txCodecModules());

  const chain::InterfaceRegistry& registry() const { return registry_; }
  const chain::AminoCodec& amino() const { return amino_; }

  // The message as an Any; refused when its type is not a registered transaction message.
  Result<google::protobuf::Any> packMsg(const google::protobuf::Message& msg) const;
  // The account record of an auth query answer.
  Result<std::unique_ptr<google::protobuf::Message>> unpackAccount(
      const google::protobuf::Any& account) const;

 private:
  chain::InterfaceRegistry registry_;
  chain::AminoCodec amino_;
};

}  // namespace korvel::miner
