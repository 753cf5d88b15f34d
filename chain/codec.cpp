/*
 * Turns Protobuf messages into bytes and JSON and back, and keeps the registries that say which
 * types a program accepts and how to treat them. Type URLs built by typeUrlOf key the interface
 * tables, while signer fields, checks, decoders and amino names are keyed by the full name without
 * the slash. Registration fills these maps first; unpacking, signer lookup and encoding then only
 * read them. Codec sits on top and sends a message through its module's record encoder, when one
 * matches, before printing it.
 */
#include "chain/codec.h"

#include <algorithm>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "chain/address.h"
#include "chain/errors.h"

namespace korvel::chain {

namespace pb = google::protobuf;

namespace {

// Type URLs of this chain have an empty prefix ("/" + full name). The JSON parser knows the
// well-known types (a Timestamp as RFC 3339 text) only under the standard prefix, so types
// resolve under it and this chain's URLs are mapped onto it.
class ChainTypeResolver : public pb::util::TypeResolver {
 public:
  pb::util::Status ResolveMessageType(const std::string& url, pb::Type* type) override {
    return inner_->ResolveMessageType(standard(url), type);
  }
  pb::util::Status ResolveEnumType(const std::string& url, pb::Enum* type) override {
    return inner_->ResolveEnumType(standard(url), type);
  }

 private:
  static constexpr std::string_view kPrefix = "type.googleapis.com";
  // For /google.protobuf.Timestamp the prefix goes in front and the slash stays as the separator;
  // a URL that does not start with a slash passes through unchanged.
  static std::string standard(const std::string& url) {
    return url.starts_with('/') ? std::string(kPrefix) + url : url;
  }
  std::unique_ptr<pb::util::TypeResolver> inner_{pb::util::NewTypeResolverForDescriptorPool(
      std::string(kPrefix), pb::DescriptorPool::generated_pool())};
};

pb::util::TypeResolver& resolver() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static pb::util::TypeResolver* r = new ChainTypeResolver();
  return *r;
}

}  // namespace

std::string typeUrlOf(const Message& m) { return typeUrlOf(*m.GetDescriptor()); }

std::string typeUrlOf(const pb::Descriptor& d) { return "/" + d.full_name(); }

Bytes marshal(const Message& m) {
  std::string out;
  {
    // The inner block ends the coded stream before out is read: its destructor gives back the
    // unused part of the buffer, without which out could carry extra bytes.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    // Without this, map fields are written in hash order, which can differ between runs, and equal
    // messages could give different bytes.
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return Bytes(out.begin(), out.end());
}

Result<void> unmarshal(BytesView data, Message& m) {
  // Parsing clears m first, so no earlier field survives; after a failure m may be partly filled.
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return fail(wrapf(kErrTxDecode, "decode {}", m.GetDescriptor()->full_name()));
  }
  return {};
}

Result<std::string> toJson(const Message& m) {
  pb::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.always_print_primitive_fields = true;
  std::string binary;
  if (!m.SerializeToString(&binary)) {
    return fail(wrapf(kErrInternal, "encode {}", m.GetDescriptor()->full_name()));
  }
  std::string out;
  // Goes through the binary form because this conversion accepts a resolver, which is what lets
  // the slash-only URLs of nested Any values be found.
  auto st = pb::util::BinaryToJsonString(&resolver(), typeUrlOf(m), binary, &out, opts);
  if (!st.ok()) {
    return fail(wrapf(kErrInternal, "json of {}: {}", m.GetDescriptor()->full_name(),
                      std::string(st.message())));
  }
  return out;
}

Result<void> fromJson(std::string_view json, Message& m) {
  pb::util::JsonParseOptions opts;
  std::string binary;
  // The default options refuse unknown fields, so a misspelt name is an error and is not dropped
  // silently.
  auto st = pb::util::JsonToBinaryString(&resolver(), typeUrlOf(m),
                                         pb::StringPiece(json.data(), json.size()), &binary, opts);
  if (!st.ok()) {
    return fail(wrapf(kErrTxDecode, "json of {}: {}", m.GetDescriptor()->full_name(),
                      std::string(st.message())));
  }
  if (!m.ParseFromString(binary)) {
    return fail(wrapf(kErrTxDecode, "json of {}", m.GetDescriptor()->full_name()));
  }
  return {};
}

pb::Any packAny(const Message& m) {
  pb::Any any;
  any.set_type_url(typeUrlOf(m));
  Bytes value = marshal(m);
  any.set_value(std::string(value.begin(), value.end()));
  return any;
}

void InterfaceRegistry::registerInterface(std::string_view name) {
  interfaces_.try_emplace(std::string(name));
}

// Stores the pointer, not a copy, so the prototype must outlive the registry, as generated default
// instances do. The first prototype for a URL stays, and order grows only on a new entry, so
// repeating a registration lists the type once.
void InterfaceRegistry::registerImplementation(std::string_view iface, const Message& prototype) {
  auto& i = interfaces_[std::string(iface)];
  std::string url = typeUrlOf(prototype);
  if (i.impls.try_emplace(url, &prototype).second) i.order.push_back(url);
  types_.try_emplace(url, &prototype);
}

void InterfaceRegistry::registerMsg(const Message& prototype,
                                    std::vector<std::string> signerFields) {
  registerImplementation(kMsgInterface, prototype);
  // With no fields given, earlier signer fields stay as they are, and signers fails for a type
  // that has none.
  if (!signerFields.empty()) {
    registerSignerFields(prototype.GetDescriptor()->full_name(), std::move(signerFields));
  }
}

void InterfaceRegistry::registerSignerFields(std::string_view fullName,
                                             std::vector<std::string> fields) {
  signerFields_[std::string(fullName)] = std::move(fields);
}

void InterfaceRegistry::registerMsgService(std::string_view serviceFullName) {
  const auto* service =
      pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(serviceFullName));
  if (service == nullptr) {
    throw std::logic_error(fmt::format("message service {} is not linked", serviceFullName));
  }
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* input = service->method(i)->input_type();
    // The generated factory keeps this prototype for the life of the program, which
    // registerImplementation relies on when it stores the pointer.
    const Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(input);
    if (proto == nullptr) {
      throw std::logic_error(fmt::format("request type {} is not linked", input->full_name()));
    }
    // Only the request type is added; its signer fields have to be registered separately.
    registerImplementation(kMsgInterface, *proto);
  }
  std::string name(serviceFullName);
  if (std::find(services_.begin(), services_.end(), name) == services_.end()) {
    services_.push_back(std::move(name));
  }
}

bool InterfaceRegistry::hasInterface(std::string_view iface) const {
  return interfaces_.find(iface) != interfaces_.end();
}

bool InterfaceRegistry::implements(std::string_view iface, std::string_view typeUrl) const {
  auto it = interfaces_.find(iface);
  return it != interfaces_.end() && it->second.impls.find(typeUrl) != it->second.impls.end();
}

std::vector<std::string> InterfaceRegistry::implementations(std::string_view iface) const {
  auto it = interfaces_.find(iface);
  if (it == interfaces_.end()) return {};
  return it->second.order;
}

const Message* InterfaceRegistry::prototype(std::string_view typeUrl) const {
  auto it = types_.find(typeUrl);
  return it == types_.end() ? nullptr : it->second;
}

Result<std::unique_ptr<Message>> InterfaceRegistry::unpackAny(const pb::Any& any,
                                                              std::string_view iface) const {
  const Message* proto = nullptr;
  if (auto it = interfaces_.find(iface); it != interfaces_.end()) {
    // The URL must match in full, slash included, and under this interface: a type known only
    // under another interface is refused.
    if (auto impl = it->second.impls.find(any.type_url()); impl != it->second.impls.end()) {
      proto = impl->second;
    }
  }
  if (proto == nullptr) {
    return fail(wrapf(kErrInvalidType,
                      "no concrete type registered for type URL {} against interface {}",
                      any.type_url(), iface));
  }
  // New makes an empty message of the concrete type, owned by the caller in the end; the shared
  // prototype is not touched.
  std::unique_ptr<Message> m(proto->New());
  if (!m->ParseFromString(any.value())) {
    return fail(wrapf(kErrTxDecode, "unpack {}", any.type_url()));
  }
  return m;
}

// Reads the registered fields by reflection, one result per field, without removing duplicates:
// two fields naming the same account give it twice. The first bad field ends the call with an
// error.
Result<std::vector<Bytes>> InterfaceRegistry::signers(const Message& msg) const {
  const auto* d = msg.GetDescriptor();
  auto it = signerFields_.find(d->full_name());
  if (it == signerFields_.end()) {
    return fail(wrapf(kErrInvalidType, "no signer fields registered for {}", d->full_name()));
  }
  const auto* refl = msg.GetReflection();
  std::vector<Bytes> out;
  for (const auto& name : it->second) {
    const auto* f = d->FindFieldByName(name);
    if (f == nullptr || f->is_repeated() || f->type() == pb::FieldDescriptor::TYPE_MESSAGE ||
        (f->type() != pb::FieldDescriptor::TYPE_STRING &&
         f->type() != pb::FieldDescriptor::TYPE_BYTES)) {
      return fail(wrapf(kErrInvalidType, "{} has no text or bytes field {}", d->full_name(), name));
    }
    std::string value = refl->GetString(msg, f);
    if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
      out.emplace_back(value.begin(), value.end());
      continue;
    }
    // The decoder belongs to the message type, not to a field, so it handles every text field
    // listed for that type. Its result is taken as it comes, empty bytes included.
    if (auto dec = signerDecoders_.find(d->full_name()); dec != signerDecoders_.end()) {
      out.push_back(dec->second(value));
      continue;
    }
    auto addr = accAddressFromBech32(value);
    if (!addr) return fail(wrapf(addr.error(), "signer field {}", name));
    out.push_back(std::move(*addr));
  }
  return out;
}

void InterfaceRegistry::registerValidateBasic(std::string_view fullName, ValidateBasicFn fn) {
  validateBasic_[std::string(fullName)] = std::move(fn);
}

Result<void> InterfaceRegistry::validateBasic(const Message& msg) const {
  auto it = validateBasic_.find(msg.GetDescriptor()->full_name());
  if (it == validateBasic_.end()) return {};
  return it->second(msg);
}

void InterfaceRegistry::registerSignerDecoder(std::string_view fullName, SignerDecoder decoder) {
  signerDecoders_[std::string(fullName)] = std::move(decoder);
}

void InterfaceRegistry::registerRecordEncoder(std::string packagePrefix, RecordEncoder encoder) {
  recordEncoders_.emplace_back(std::move(packagePrefix), std::move(encoder));
}

// The pointer leads into the vector, so registering another encoder may invalidate it.
const InterfaceRegistry::RecordEncoder* InterfaceRegistry::recordEncoderOf(
    const Message& m) const {
  const std::string& name = m.GetDescriptor()->full_name();
  // The first matching prefix in registration order wins. The match is plain text, so the prefix
  // a.b also takes a.bc.X; with a closing dot, a.b. takes only names inside a.b.
  for (const auto& [prefix, encoder] : recordEncoders_) {
    if (name.starts_with(prefix)) return &encoder;
  }
  return nullptr;
}

Bytes InterfaceRegistry::encode(const Message& m) const {
  if (const auto* encoder = recordEncoderOf(m)) return (*encoder)(m);
  return chain::marshal(m);
}

std::unique_ptr<Message> InterfaceRegistry::normalized(const Message& m) const {
  const auto* encoder = recordEncoderOf(m);
  if (encoder == nullptr) return nullptr;
  Bytes data = (*encoder)(m);
  std::unique_ptr<Message> copy(m.New());
  // A null here makes Codec::toJson print the message as given, the same as for a type without an
  // encoder.
  if (!copy->ParseFromArray(data.data(), static_cast<int>(data.size()))) return nullptr;
  return copy;
}

Result<std::string> Codec::toJson(const Message& m) const {
  if (auto copy = registry_.normalized(m)) return chain::toJson(*copy);
  return chain::toJson(m);
}

void AminoCodec::registerConcrete(const Message& prototype, std::string name) {
  if (sealed_) throw std::logic_error("amino codec is sealed; cannot register " + name);
  const std::string& type = prototype.GetDescriptor()->full_name();
  // Both checks come before the first write, so a refused call leaves the type-to-name and
  // name-to-type maps in step.
  if (byType_.count(type) != 0) {
    throw std::logic_error(fmt::format("type {} already has amino name {}", type, byType_[type]));
  }
  if (byName_.count(name) != 0) {
    throw std::logic_error(
        fmt::format("amino name {} is already taken by {}", name, byName_[name]));
  }
  byType_[type] = name;
  byName_[name] = type;
  // Moved only here, after both maps have taken their copies.
  entries_.emplace_back(type, std::move(name));
}

std::optional<std::string> AminoCodec::nameOf(std::string_view fullName) const {
  // Looks up the full name without the leading slash, so a type URL finds nothing.
  auto it = byType_.find(fullName);
  if (it == byType_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel::chain
