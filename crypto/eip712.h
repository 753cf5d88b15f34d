#pragma once
// EIP-712 typed structured data: type encoding, struct hashing and the signing digest.
//
// Values come as JSON the way wallets exchange them: integers as JSON integers or as decimal
// or "0x" hex strings (optionally negative), bytes and bytesN as "0x" hex, addresses as hex
// text, booleans as JSON booleans. Fields a struct does not declare are ignored.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "crypto/hash.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

class Eip712Types {
 public:
  // The "types" member of a typed-data document: struct name → [{name, type}, ...]. Every
  // referenced type must be known.
  static Result<Eip712Types> parse(const nlohmann::json& types);

  // "Name(type field,...)" followed by every struct it references, sorted by name.
  Result<std::string> encodeType(std::string_view structName) const;
  Result<Hash256> typeHash(std::string_view structName) const;
  // typeHash ‖ the 32-byte encoding of each declared field in order.
  Result<Bytes> encodeData(std::string_view structName, const nlohmann::json& value) const;
  // keccak256(encodeData).
  Result<Hash256> hashStruct(std::string_view structName, const nlohmann::json& value) const;

 private:
  struct Field {
    std::string name;
    std::string type;
  };
  struct Struct {
    std::vector<Field> fields;
    std::string encodedType;
    Hash256 typeHash{};
  };

  const Struct* find(std::string_view name) const;
  Result<Bytes> encodeStruct(const Struct& s, std::string_view name, const nlohmann::json& value,
                             int depth) const;
  Result<Hash256> encodeValue(std::string_view type, const nlohmann::json& value, int depth) const;

  std::map<std::string, Struct, std::less<>> structs_;
};

// hashStruct of the document's "domain" as "EIP712Domain".
Result<Hash256> eip712DomainSeparator(const nlohmann::json& typedData);
// keccak256("\x19\x01" ‖ domain separator ‖ hashStruct(primaryType, message)) of a document
// {types, primaryType, domain, message}.
Result<Hash256> eip712Digest(const nlohmann::json& typedData);
// The same from hashes computed elsewhere.
Hash256 eip712Digest(const Hash256& domainSeparator, const Hash256& structHash);

}  // namespace korvel
