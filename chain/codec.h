#pragma once
// Protobuf binary and JSON encoding of chain records, Any packing, the interface registry (which
// record implements which interface, the signer fields of each message) and the legacy amino
// names.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::chain {

using google::protobuf::Message;

inline constexpr std::string_view kMsgInterface = "cosmos.base.v1beta1.Msg";
inline constexpr std::string_view kAuthorizationInterface = "cosmos.authz.v1beta1.Authorization";
inline constexpr std::string_view kFeeAllowanceInterface = "cosmos.feegrant.v1beta1.FeeAllowanceI";

// "/" + full name.
std::string typeUrlOf(const Message& m);
std::string typeUrlOf(const google::protobuf::Descriptor& d);

// Deterministic binary form (map entries sorted).
Bytes marshal(const Message& m);
// Refuses bytes that are not a valid encoding of m's type.
Result<void> unmarshal(BytesView data, Message& m);

// Proto-JSON with the schema's field names; fields at their default are printed too. Any
// values print their "@type" and resolve through the linked schemas.
Result<std::string> toJson(const Message& m);
Result<void> fromJson(std::string_view json, Message& m);

google::protobuf::Any packAny(const Message& m);

class InterfaceRegistry {
 public:
  // Interfaces come into being with their first implementation as well.
  void registerInterface(std::string_view name);
  void registerImplementation(std::string_view iface, const Message& prototype);
  template <class M>
  void registerImplementation(std::string_view iface) {
    registerImplementation(iface, M::default_instance());
  }
  // A transaction message, with the fields that name its signers (bech32 account text, or
  // account bytes).
  void registerMsg(const Message& prototype, std::vector<std::string> signerFields = {});
  void registerSignerFields(std::string_view fullName, std::vector<std::string> fields);
  // Registers the request type of every method of a message service as a transaction message.
  // The service must be linked into the program; otherwise std::logic_error.
  void registerMsgService(std::string_view serviceFullName);

  bool hasInterface(std::string_view iface) const;
  bool implements(std::string_view iface, std::string_view typeUrl) const;
  // Type URLs in registration order.
  std::vector<std::string> implementations(std::string_view iface) const;
  const std::vector<std::string>& msgServices() const { return services_; }
  // The prototype of a registered type URL of any interface, or null.
  const Message* prototype(std::string_view typeUrl) const;

  // Unpacks an Any whose type is registered under iface.
  Result<std::unique_ptr<Message>> unpackAny(const google::protobuf::Any& any,
                                             std::string_view iface) const;
  // The account bytes of each signer, in the order of the signer fields. A text field goes
  // through the message's signer decoder when one is registered, else it must be bech32.
  Result<std::vector<Bytes>> signers(const Message& msg) const;

  // Stateless checks of a message type, run by the host before it reads the signers, so a
  // module's own refusal reaches the caller first.
  using ValidateBasicFn = std::function<Result<void>(const Message&)>;
  void registerValidateBasic(std::string_view fullName, ValidateBasicFn fn);
  // Passes when the type has no checks.
  Result<void> validateBasic(const Message& msg) const;

  // Maps a signer field's text to account bytes; empty bytes mean no account, which the host
  // does not ask a signature for and the handler must refuse (its own "invalid signer" text).
  using SignerDecoder = std::function<Bytes(std::string_view text)>;
  void registerSignerDecoder(std::string_view fullName, SignerDecoder decoder);

  // A module's own binary form of its records (defaults filled in), used for every response
  // and JSON rendering of a message whose full name starts with the package prefix.
  using RecordEncoder = std::function<Bytes(const Message&)>;
  void registerRecordEncoder(std::string packagePrefix, RecordEncoder encoder);
  Bytes encode(const Message& m) const;
  // The message as its record encoder writes it (a copy), or null when it has none.
  std::unique_ptr<Message> normalized(const Message& m) const;

 private:
  struct Interface {
    std::vector<std::string> order;
    std::map<std::string, const Message*, std::less<>> impls;
  };
  std::map<std::string, Interface, std::less<>> interfaces_;
  std::map<std::string, const Message*, std::less<>> types_;
  std::map<std::string, std::vector<std::string>, std::less<>> signerFields_;
  std::map<std::string, ValidateBasicFn, std::less<>> validateBasic_;
  std::map<std::string, SignerDecoder, std::less<>> signerDecoders_;
  std::vector<std::pair<std::string, RecordEncoder>> recordEncoders_;
  std::vector<std::string> services_;

  const RecordEncoder* recordEncoderOf(const Message& m) const;
};

// Legacy amino names of concrete types. A name or a type registered twice, or any
// registration after seal(), throws std::logic_error.
class AminoCodec {
 public:
  void registerConcrete(const Message& prototype, std::string name);
  template <class M>
  void registerConcrete(std::string name) {
    registerConcrete(M::default_instance(), std::move(name));
  }
  void seal() { sealed_ = true; }
  bool sealed() const { return sealed_; }

  std::optional<std::string> nameOf(std::string_view fullName) const;
  // (full name, amino name) in registration order.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  bool sealed_ = false;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::map<std::string, std::string, std::less<>> byType_;
  std::map<std::string, std::string, std::less<>> byName_;
};

// What modules receive for their genesis and records: the binary and JSON forms and the
// registry that resolves Any values.
class Codec {
 public:
  explicit Codec(const InterfaceRegistry& registry) : registry_(registry) {}
  const InterfaceRegistry& registry() const { return registry_; }
  // Through the owning module's record encoder when it has one.
  Bytes marshal(const Message& m) const { return registry_.encode(m); }
  Result<void> unmarshal(BytesView data, Message& m) const { return chain::unmarshal(data, m); }
  Result<std::string> toJson(const Message& m) const;
  Result<void> fromJson(std::string_view json, Message& m) const {
    return chain::fromJson(json, m);
  }
  Result<std::unique_ptr<Message>> unpackAny(const google::protobuf::Any& any,
                                             std::string_view iface) const {
    return registry_.unpackAny(any, iface);
  }

 private:
  const InterfaceRegistry& registry_;
};

}  // namespace korvel::chain
