/*
 * Parses a legacy JSON payload and copies its members into a typed request record. The public
 * overloads share one decode template, which requires a JSON object and picks the matching read
 * overload by the record's type. Members checks the type and range of each value and throws on the
 * first misfit; decode turns that, and the JSON library's own exceptions, into an error result.
 * Fields read before a failure keep their new values, so a caller should drop the record when
 * decoding fails.
 */
#include "x/storage/keeper/core/legacy_requests.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/errors.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using nlohmann::json;

// Thrown by Members and caught in decode. It has no base class, so it needs a catch clause of its
// own.
struct DecodeFailure {
  std::string message;
};

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    // The library stores 2.0 and 1e3 as floats, so both are refused for integer members although
    // their values are whole.
    case json::value_t::number_float:
      return "number with a fraction or exponent";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

// Reads the members of one JSON object into a record's fields; absent and null members leave
// their field untouched, as the older clients' decoder did.
class Members {
 public:
  // Keeps only a reference, so the JSON object must outlive the reader.
  explicit Members(const json& object) : object_(object) {}

  void text(const char* key, std::string& out) const {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) mismatch(key, *v, "string");
    out = v->get<std::string>();
  }

  // The parser stores literals without a minus sign as unsigned and those with one as signed,
  // hence the two range checks. The field is written only once the value is known to fit.
  template <class Int>
  void integer(const char* key, Int& out) const {
    const json* v = find(key);
    if (v == nullptr) return;
    const char* want = typeName<Int>();
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      // Compared as uint64_t so that a large value cannot turn negative first: 3000000000 for an
      // int32 field exceeds 2147483647 and is refused.
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) overflow(key, *v, want);
      out = static_cast<Int>(u);
    } else if (v->is_number_integer()) {
      const auto i = v->get<int64_t>();
      if constexpr (std::is_unsigned_v<Int>) {
        // -1 for key_epoch stops here, since the cast below would wrap it to 4294967295.
        if (i < 0) overflow(key, *v, want);
      } else {
        if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
          overflow(key, *v, want);
        }
      }
      out = static_cast<Int>(i);
    } else {
      mismatch(key, *v, want);
    }
  }

  void kdf(const char* key, PasscodeKDFParams& out) const {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_object()) mismatch(key, *v, "object");
    // Set before the members are read, so even an empty kdf object differs from an absent or null
    // one.
    out.present = true;
    // The nested reader knows only its own keys, so an error names memory_kib without mentioning
    // kdf.
    Members m(*v);
    m.text("name", out.name);
    m.text("salt", out.salt);
    m.integer("memory_kib", out.memory_kib);
    m.integer("iterations", out.iterations);
    m.integer("parallelism", out.parallelism);
  }

 private:
  const json* find(const char* key) const {
    // Absent and null both give a null pointer, which the readers take as nothing to do. Other
    // results point into the parsed document and live as long as it does.
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  template <class Int>
  static const char* typeName() {
    if constexpr (std::is_same_v<Int, int32_t>) return "int32";
    if constexpr (std::is_same_v<Int, int64_t>) return "int64";
    if constexpr (std::is_same_v<Int, uint32_t>) return "uint32";
    // Reached by types not named above, so a new field type needs its own line or its errors will
    // say uint64.
    return "uint64";
  }
  [[noreturn]] static void mismatch(const char* key, const json& v, const char* want) {
    throw DecodeFailure{
        fmt::format("cannot decode {} into member {} of type {}", kindOf(v), key, want)};
  }
  [[noreturn]] static void overflow(const char* key, const json& v, const char* want) {
    throw DecodeFailure{
        fmt::format("cannot decode number {} into member {} of type {}", v.dump(), key, want)};
  }

  const json& object_;
};

// The members every envelope and share request has, in their record order.
template <class Request>
void readCommon(const Members& m, Request& r) {
  // The order of the calls decides which error is reported when several members are wrong.
  m.text("chain_id", r.chain_id);
  m.text("intent_id", r.intent_id);
  m.text("owner", r.owner);
  m.text("algorithm", r.algorithm);
  m.text("encrypted_data_key", r.encrypted_data_key);
  m.text("data_key_hash", r.data_key_hash);
  m.text("nonce", r.nonce);
  m.kdf("kdf", r.kdf);
  m.integer("expires_at_unix", r.expires_at_unix);
  m.integer("account_nonce", r.account_nonce);
  m.text("public_key", r.public_key);
  m.text("signature", r.signature);
  m.text("listing_id", r.listing_id);
  m.integer("key_epoch", r.key_epoch);
}

template <class Request>
void readAgent(const Members& m, Request& r) {
  m.text("agent_key_id", r.agent_key_id);
  m.integer("agent_nonce", r.agent_nonce);
  m.text("agent_public_key", r.agent_public_key);
  m.text("agent_signature", r.agent_signature);
}

void read(const Members& m, CreateKeyEnvelopeRequest& r) {
  readCommon(m, r);
  // Read after the common members, so a payload with both a bad kdf and a bad recipient reports
  // the kdf.
  m.text("recipient", r.recipient);
  m.text("recipient_type", r.recipient_type);
  m.text("ephemeral_public_key", r.ephemeral_public_key);
  m.text("salt", r.salt);
  readAgent(m, r);
}

void read(const Members& m, CreateAddressShareRequest& r) {
  readCommon(m, r);
  m.text("recipient", r.recipient);
  m.text("ephemeral_public_key", r.ephemeral_public_key);
  m.text("salt", r.salt);
  readAgent(m, r);
}

void read(const Members& m, CreatePasscodeShareRequest& r) {
  readCommon(m, r);
  m.text("mode", r.mode);
  readAgent(m, r);
}

void read(const Members& m, RevokeShareRequest& r) {
  // Does not use readCommon, because this record has no intent, key or kdf fields.
  m.text("chain_id", r.chain_id);
  m.text("share_id", r.share_id);
  m.text("owner", r.owner);
  m.integer("account_nonce", r.account_nonce);
  m.text("public_key", r.public_key);
  m.text("signature", r.signature);
  readAgent(m, r);
}

template <class Request>
Result<void> decode(std::string_view payload, Request& out) {
  // Caught before parsing so that an empty payload gets its own message instead of the parser's.
  if (payload.empty()) return fail(chain::wrap(ErrInvalidRequest, "legacy_request is required"));
  auto invalid = [](std::string_view message) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid legacy_request: {}", message));
  };
  try {
    const json doc = json::parse(payload);
    // The text null counts as a request with no members and leaves the record as it was. With a
    // fresh record the chain check then refuses it, since chain_id is empty.
    if (doc.is_null()) return {};
    if (!doc.is_object()) {
      return invalid(fmt::format("cannot decode {} into the request object", kindOf(doc)));
    }
    // The temporary reader refers to doc, which lives until the end of the try block.
    read(Members(doc), out);
    return {};
  } catch (const json::exception& e) {
    return invalid(e.what());
  } catch (const DecodeFailure& e) {
    return invalid(e.message);
  }
}

}  // namespace

Result<void> decodeLegacyRequest(std::string_view payload, CreateKeyEnvelopeRequest& out) {
  return decode(payload, out);
}
Result<void> decodeLegacyRequest(std::string_view payload, CreateAddressShareRequest& out) {
  return decode(payload, out);
}
Result<void> decodeLegacyRequest(std::string_view payload, CreatePasscodeShareRequest& out) {
  return decode(payload, out);
}
Result<void> decodeLegacyRequest(std::string_view payload, RevokeShareRequest& out) {
  return decode(payload, out);
}

}  // namespace korvel::storage
