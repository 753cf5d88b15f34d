#pragma once
// Protobuf binary and JSON encoding of chain records, Any packing, the interface registry (which
// record implements which interface, the signer fields of each message) and the legacy amino
// names.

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
  // The account bytes of each signer, in the order of the signer fields.
  Result<std::vector<Bytes>> signers(const Message& msg) const;

 private:
  struct Interface {
    std::vector<std::string> order;
    std::map<std::string, const Message*, std::less<>> impls;
  };
  std::map<std::string, Interface, std::less<>> interfaces_;
  std::map<std::string, const Message*, std::less<>> types_;
  std::map<std::string, std::vector<std::string>, std::less<>> signerFields_;
  std::vector<std::string> services_;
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
  Bytes marshal(const Message& m) const { return chain::marshal(m); }
  Result<void> unmarshal(BytesView data, Message& m) const { return chain::unmarshal(data, m); }
  Result<std::string> toJson(const Message& m) const { return chain::toJson(m); }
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
