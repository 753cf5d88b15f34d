/*
 * Computes EIP-712 hashes from typed data in JSON. Eip712Types::parse() checks the declared
 * structs and stores each one's type string and type hash. To hash a value, encodeStruct() and
 * encodeValue() call each other down the tree, turning each field into one 32-byte word, with
 * encodeAtomic() at the leaves. eip712Digest() does this for the domain and the message and joins
 * the two hashes behind a prefix. Errors travel back as Results and gain the field or element they
 * passed through.
 */
#include "crypto/eip712.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "util/hex.h"

namespace korvel {

namespace {

using Json = nlohmann::json;
using Word = std::array<uint8_t, 32>;

// Values nest once per struct or array level; hostile documents must not exhaust the stack.
constexpr int kMaxDepth = 64;
constexpr std::string_view kDomainType = "EIP712Domain";

enum class Kind { kBool, kAddress, kString, kBytes, kFixedBytes, kUint, kInt };

struct Atomic {
  Kind kind;
  // Stays 0 for the kinds without a width.
  unsigned size = 0;  // bytes for bytesN, bits for uintN/intN
};

// Takes one to three digits without a leading zero, so the result lies between 1 and 999 and
// cannot overflow. Empty text gives none, which is why a bare "uint" is not an atomic type here.
std::optional<unsigned> parseSize(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::optional<Atomic> atomicType(std::string_view t) {
  if (t == "bool") return Atomic{Kind::kBool};
  if (t == "address") return Atomic{Kind::kAddress};
  if (t == "string") return Atomic{Kind::kString};
  if (t == "bytes") return Atomic{Kind::kBytes};
  // Matches a prefix followed by a size from lo to hi that is a multiple of step: "uint12" gives
  // 12, and 12 % 8 is 4, so it is no type.
  auto sized = [&](std::string_view prefix, Kind kind, unsigned lo, unsigned hi,
                   unsigned step) -> std::optional<Atomic> {
    if (!t.starts_with(prefix)) return std::nullopt;
    auto n = parseSize(t.substr(prefix.size()));
    if (!n || *n < lo || *n > hi || *n % step != 0) return std::nullopt;
    return Atomic{kind, *n};
  };
  // None of the three prefixes begins another, so their order does not matter.
  if (auto a = sized("bytes", Kind::kFixedBytes, 1, 32, 1)) return a;
  if (auto a = sized("uint", Kind::kUint, 8, 256, 8)) return a;
  if (auto a = sized("int", Kind::kInt, 8, 256, 8)) return a;
  return std::nullopt;
}

// Splits the outermost array level off "T[k]" / "T[]": the last bracket pair is the outer one.
struct ArrayLevel {
  std::string_view inner;
  std::optional<size_t> length;  // none for T[]
};

// Has three outcomes: an error for a malformed type, an empty optional for a type that is no
// array, or one level. "Order[2][]" gives inner "Order[2]" without a length; a second call on that
// gives "Order" and 2.
Result<std::optional<ArrayLevel>> splitArray(std::string_view t) {
  if (t.empty() || t.back() != ']') return std::optional<ArrayLevel>();
  size_t open = t.rfind('[');
  if (open == std::string_view::npos || open == 0) return failf("invalid type {:?}", t);
  // The text ends in ']' and open lies before it, so open is at most t.size() - 2 and the count
  // cannot wrap.
  std::string_view digits = t.substr(open + 1, t.size() - open - 2);
  ArrayLevel level{t.substr(0, open), std::nullopt};
  if (!digits.empty()) {
    size_t n = 0;
    for (char c : digits) {
      // The limit is tested before the next digit goes in, so n never passes 10'000'009 and cannot
      // overflow.
      if (c < '0' || c > '9' || n > 1'000'000) return failf("invalid array length in type {:?}", t);
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    // Refusing leading zeros leaves one spelling per length, which matters because the type text
    // itself is hashed.
    if (n == 0 || digits[0] == '0') return failf("invalid array length in type {:?}", t);
    level.length = n;
  }
  return level;
}

// The type without any array levels.
std::string_view baseType(std::string_view t) {
  // The first bracket ends the name: "Order[2][]" gives "Order".
  size_t open = t.find('[');
  return open == std::string_view::npos ? t : t.substr(0, open);
}

// Names go into the hashed type string as they are, so a space, comma or bracket inside one would
// make that string ambiguous.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (!start(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}

// --- integers -------------------------------------------------------------------------------

struct Integer {
  Word magnitude{};  // big-endian
  bool negative = false;
};

// Computes w * base + digit in place, from the last byte up. With w = 25, base 10 and digit 6, the
// last byte becomes 256 & 0xff = 0 and the carry puts 1 in the byte before it. Returns false when
// the result needs more than 256 bits; w then holds only the low part.
bool mulAdd(Word& w, unsigned base, unsigned digit) {
  unsigned carry = digit;
  for (size_t i = w.size(); i-- > 0;) {
    unsigned t = w[i] * base + carry;
    w[i] = static_cast<uint8_t>(t & 0xff);
    carry = t >> 8;
  }
  return carry == 0;
}

Word fromU64(uint64_t v) {
  Word w{};
  // The lowest byte of v lands in w[31] and the highest in w[24].
  for (size_t i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

// Reads a JSON integer, or a string in decimal or "0x" hex with an optional minus, into sign and
// magnitude. Only the 256-bit limit is enforced here; encodeInteger() checks the declared width.
Result<Integer> parseInteger(const Json& v, std::string_view type) {
  Integer out;
  // Must come before the signed test, which is also true for unsigned numbers: a value above
  // INT64_MAX would not survive the read as int64_t.
  if (v.is_number_unsigned()) {
    out.magnitude = fromU64(v.get<uint64_t>());
    return out;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    out.negative = i < 0;
    // -(i + 1) + 1 keeps INT64_MIN in range.
    out.magnitude = fromU64(i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i));
    return out;
  }
  // The JSON parser turns integers too large for 64 bits into doubles, so they end up here along
  // with true fractions.
  if (v.is_number_float()) {
    return failf("{} value is not an exact integer (write large values as strings)", type);
  }
  if (!v.is_string()) return failf("{} value must be an integer or a string", type);
  std::string_view s = v.get_ref<const std::string&>();
  // A lone "-" keeps its sign character and is refused as a digit below. The sign goes before the
  // base prefix, so "-0x10" is -16.
  if (s.size() > 1 && s[0] == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A bare "0x" is too short to match, stays decimal and fails on the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return failf("{} value is not a number", type);
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) return failf("{} value is not a number", type);
    if (!mulAdd(out.magnitude, base, static_cast<unsigned>(d))) {
      return failf("value out of range for {}", type);
    }
  }
  return out;
}

// Position of the highest set bit, counted from 1, or 0 for zero. For 256, w[30] is 1, so the
// result is (32 - 30 - 1) * 8 + 1 = 9.
unsigned bitLength(const Word& w) {
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != 0) return static_cast<unsigned>((w.size() - i - 1) * 8 + std::bit_width(w[i]));
  }
  return 0;
}

bool isPowerOfTwo(const Word& w) {
  unsigned bits = 0;
  for (uint8_t b : w) bits += static_cast<unsigned>(std::popcount(b));
  return bits == 1;
}

// Checks the value against the declared width, then returns it as a 256-bit word. A "-0" is
// treated as plain zero, for unsigned types too.
Result<Word> encodeInteger(const Json& v, const Atomic& a, std::string_view type) {
  auto parsed = parseInteger(v, type);
  if (!parsed) return fail(parsed.error());
  const Word& mag = parsed->magnitude;
  unsigned bits = bitLength(mag);
  bool zero = bits == 0;
  bool fits;
  if (a.kind == Kind::kUint) {
    // For uint8, 255 has 8 bits and fits, while 256 has 9 and does not.
    fits = (!parsed->negative || zero) && bits <= a.size;
  } else if (!parsed->negative || zero) {
    // One bit is kept for the sign: for int8, 127 has 7 bits and fits, 128 has 8 and does not.
    fits = bits < a.size;
  } else {
    // -2^(N-1) is the least value.
    fits = bits < a.size || (bits == a.size && isPowerOfTwo(mag));
  }
  if (!fits) return failf("value out of range for {}", type);
  if (!parsed->negative || zero) return mag;
  // Two's complement over 256 bits.
  Word out;
  // Inverts each byte and adds one from the last byte up. For -1 the last byte is 0xfe + 1 = 0xff
  // and the others are 0xff already, so the sign fills the whole word whatever the declared width.
  unsigned carry = 1;
  for (size_t i = out.size(); i-- > 0;) {
    // ~ works on int, so the cast back to a byte has to come before the carry is added.
    unsigned t = static_cast<uint8_t>(~mag[i]) + carry;
    out[i] = static_cast<uint8_t>(t & 0xff);
    carry = t >> 8;
  }
  return out;
}

// Insists on the prefix before decoding, so bare digits such as "abcd" are refused.
Result<Bytes> hexValue(const Json& v, std::string_view type) {
  if (!v.is_string()) return failf("{} value must be a \"0x\" hex string", type);
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
    return failf("{} value must be a \"0x\" hex string", type);
  }
  auto bytes = hexDecode(s);
  if (!bytes) return fail(wrapf(bytes.error(), "{} value", type));
  return bytes;
}

// Yields one word per value: types of fixed size are placed in it directly, while string and
// bytes, whose length varies, are replaced by their hash.
Result<Word> encodeAtomic(const Atomic& a, std::string_view type, const Json& v) {
  Word w{};
  switch (a.kind) {
    case Kind::kBool:
      if (!v.is_boolean()) return failf("{} value must be true or false", type);
      w[31] = v.get<bool>() ? 1 : 0;
      return w;
    case Kind::kAddress: {
      if (!v.is_string()) return failf("{} value must be a hex string", type);
      auto addr = parseEthAddress(v.get_ref<const std::string&>());
      if (!addr) return fail(addr.error());
      // The 20 address bytes fill w[12] to w[31], leaving 12 zero bytes in front.
      std::copy(addr->begin(), addr->end(), w.begin() + 12);
      return w;
    }
    case Kind::kString:
      if (!v.is_string()) return failf("{} value must be a string", type);
      return keccak256(asBytes(v.get_ref<const std::string&>()));
    case Kind::kBytes: {
      auto bytes = hexValue(v, type);
      if (!bytes) return fail(bytes.error());
      return keccak256(*bytes);
    }
    case Kind::kFixedBytes: {
      auto bytes = hexValue(v, type);
      if (!bytes) return fail(bytes.error());
      if (bytes->size() != a.size) {
        return failf("{} value has {} bytes, want {}", type, bytes->size(), a.size);
      }
      std::copy(bytes->begin(), bytes->end(), w.begin());  // right-padded with zeros
      return w;
    }
    case Kind::kUint:
    case Kind::kInt:
      return encodeInteger(v, a, type);
  }
  return failf("unknown type {:?}", type);
}

}  // namespace

// Works in three passes: read all structs, resolve the field types, then build type strings and
// hashes. The later passes need the complete map, so structs may refer to each other in any order.
Result<Eip712Types> Eip712Types::parse(const Json& types) {
  if (!types.is_object()) return fail("typed data types must be an object");
  Eip712Types out;
  for (const auto& [name, fields] : types.items()) {
    // A struct may not take the name of an atomic type, since encodeValue() looks for structs
    // first and would hide the atomic one.
    if (!isIdentifier(name) || atomicType(name))
      return failf("invalid struct type name {:?}", name);
    if (!fields.is_array()) return failf("fields of {} must be an array", name);
    Struct s;
    std::set<std::string, std::less<>> seen;
    for (const auto& f : fields) {
      if (!f.is_object() || !f.contains("name") || !f.contains("type") || !f["name"].is_string() ||
          !f["type"].is_string()) {
        return failf("fields of {} must be objects with string \"name\" and \"type\"", name);
      }
      Field field{f["name"].get<std::string>(), f["type"].get<std::string>()};
      if (!isIdentifier(field.name))
        return failf("invalid field name {:?} in {}", field.name, name);
      if (!seen.insert(field.name).second)
        return failf("duplicate field {:?} in {}", field.name, name);
      s.fields.push_back(std::move(field));
    }
    out.structs_.emplace(name, std::move(s));
  }
  // Every field type must resolve to an atomic type or a declared struct.
  for (const auto& [name, s] : out.structs_) {
    for (const auto& f : s.fields) {
      std::string_view t = f.type;
      // Peels array levels until the element type is left, which also finds a malformed bracket at
      // any level.
      while (true) {
        auto level = splitArray(t);
        if (!level) return fail(wrapf(level.error(), "field {:?} of {}", f.name, name));
        if (!*level) break;
        t = (*level)->inner;
      }
      if (!atomicType(t) && !out.structs_.contains(t)) {
        return failf("unknown type {:?} of field {:?} in {}", t, f.name, name);
      }
    }
  }
  for (auto& [name, s] : out.structs_) {
    // References, transitively, excluding the struct itself.
    std::set<std::string_view> deps;
    // Walks the references with a work list. The insert into deps succeeds once per name, so
    // structs that refer to each other in a circle still end the loop. Only known struct names are
    // pushed, so the find() below always hits.
    std::vector<std::string_view> todo{name};
    while (!todo.empty()) {
      std::string_view cur = todo.back();
      todo.pop_back();
      for (const auto& f : out.structs_.find(cur)->second.fields) {
        std::string_view b = baseType(f.type);
        if (b != name && out.structs_.contains(b) && deps.insert(b).second) todo.push_back(b);
      }
    }
    // Writes one struct as text, for example "Item(uint256 id,string label)", keeping array
    // brackets and the declared field order.
    auto describe = [&](std::string_view n) {
      const Struct& st = out.structs_.find(n)->second;
      std::string text(n);
      text += '(';
      for (size_t i = 0; i < st.fields.size(); ++i) {
        if (i > 0) text += ',';
        text += st.fields[i].type + ' ' + st.fields[i].name;
      }
      text += ')';
      return text;
    };
    // The struct itself comes first and the ones it refers to follow, as in "Order(Item
    // item)Item(uint256 id)". Another order would give another type hash.
    s.encodedType = describe(name);
    for (std::string_view d : deps) s.encodedType += describe(d);  // std::set: sorted by name
    s.typeHash = keccak256(asBytes(s.encodedType));
  }
  return out;
}

// The pointer refers into structs_ and is good only as long as this object is.
const Eip712Types::Struct* Eip712Types::find(std::string_view name) const {
  auto it = structs_.find(name);
  return it == structs_.end() ? nullptr : &it->second;
}

Result<std::string> Eip712Types::encodeType(std::string_view structName) const {
  const Struct* s = find(structName);
  if (s == nullptr) return failf("unknown type {:?}", structName);
  return s->encodedType;
}

Result<Hash256> Eip712Types::typeHash(std::string_view structName) const {
  const Struct* s = find(structName);
  if (s == nullptr) return failf("unknown type {:?}", structName);
  return s->typeHash;
}

// Returns the bytes before hashing: the type hash and one word per field, so 128 bytes for three
// fields. Depth counting starts here at 0.
Result<Bytes> Eip712Types::encodeData(std::string_view structName, const Json& value) const {
  const Struct* s = find(structName);
  if (s == nullptr) return failf("unknown type {:?}", structName);
  return encodeStruct(*s, structName, value, 0);
}

Result<Hash256> Eip712Types::hashStruct(std::string_view structName, const Json& value) const {
  auto data = encodeData(structName, value);
  if (!data) return fail(data.error());
  return keccak256(*data);
}

Result<Bytes> Eip712Types::encodeStruct(const Struct& s, std::string_view name, const Json& value,
                                        int depth) const {
  if (!value.is_object()) return failf("{} value must be an object", name);
  Bytes out;
  out.reserve(32 * (s.fields.size() + 1));
  append(out, s.typeHash);
  // Goes by the declared field order, not the JSON order, because the order of the words decides
  // the hash.
  for (const auto& f : s.fields) {
    auto it = value.find(f.name);
    // A null counts as a missing field; there is no default value.
    if (it == value.end() || it->is_null()) return failf("missing field {:?} of {}", f.name, name);
    auto word = encodeValue(f.type, *it, depth + 1);
    if (!word) return fail(wrapf(word.error(), "field {:?} of {}", f.name, name));
    append(out, *word);
  }
  return out;
}

Result<Hash256> Eip712Types::encodeValue(std::string_view type, const Json& value,
                                         int depth) const {
  // Each struct field and each array level adds one, so depth 64 passes and 65 fails. A struct may
  // hold an array of itself, so the declared types alone set no bound on the recursion.
  if (depth > kMaxDepth) return failf("typed data nested deeper than {} levels", kMaxDepth);
  auto level = splitArray(type);
  if (!level) return fail(level.error());
  if (*level) {
    if (!value.is_array()) return failf("{} value must be an array", type);
    // A declared length must match exactly; T[] takes any count, including none.
    if ((*level)->length && value.size() != *(*level)->length) {
      return failf("{} value has {} elements", type, value.size());
    }
    // An array becomes the hash of its elements' words in order; an empty one hashes empty input.
    Keccak256Hasher h;
    for (size_t i = 0; i < value.size(); ++i) {
      auto word = encodeValue((*level)->inner, value[i], depth + 1);
      if (!word) return fail(wrapf(word.error(), "element {}", i));
      h.update(*word);
    }
    return h.final();
  }
  if (const Struct* s = find(type)) {
    // Passes depth on. Going through hashStruct() would start again at 0 and the limit would never
    // be reached.
    auto data = encodeStruct(*s, type, value, depth);
    if (!data) return fail(data.error());
    return keccak256(*data);
  }
  if (auto a = atomicType(type)) return encodeAtomic(*a, type, value);
  return failf("unknown type {:?}", type);
}

namespace {

// The returned pointer refers into doc, so doc must outlive it.
Result<const Json*> member(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return fail("typed data must be a JSON object");
  auto it = doc.find(key);
  if (it == doc.end()) return failf("typed data has no {:?}", key);
  return &*it;
}

}  // namespace

Result<Hash256> eip712DomainSeparator(const Json& typedData) {
  auto types = member(typedData, "types");
  if (!types) return fail(types.error());
  auto domain = member(typedData, "domain");
  if (!domain) return fail(domain.error());
  auto parsed = Eip712Types::parse(**types);
  if (!parsed) return fail(parsed.error());
  if (!(*types)->contains(kDomainType)) return failf("typed data types have no {}", kDomainType);
  return parsed->hashStruct(kDomainType, **domain);
}

// Looks up all four members first, so a missing one is reported ahead of any fault in the types.
Result<Hash256> eip712Digest(const Json& typedData) {
  auto types = member(typedData, "types");
  if (!types) return fail(types.error());
  auto primary = member(typedData, "primaryType");
  if (!primary) return fail(primary.error());
  auto domain = member(typedData, "domain");
  if (!domain) return fail(domain.error());
  auto message = member(typedData, "message");
  if (!message) return fail(message.error());
  if (!(*primary)->is_string()) return fail("typed data primaryType must be a string");
  auto parsed = Eip712Types::parse(**types);
  if (!parsed) return fail(parsed.error());
  if (!(*types)->contains(kDomainType)) return failf("typed data types have no {}", kDomainType);
  auto domainHash = parsed->hashStruct(kDomainType, **domain);
  if (!domainHash) return fail(wrap(domainHash.error(), "domain"));
  // primaryType has to name a declared struct; an atomic or array type fails here as unknown.
  auto messageHash = parsed->hashStruct((*primary)->get_ref<const std::string&>(), **message);
  if (!messageHash) return fail(wrap(messageHash.error(), "message"));
  return eip712Digest(*domainHash, *messageHash);
}

// Hashes 2 + 32 + 32 = 66 bytes. The second prefix byte, 0x01, keeps this input apart from a
// personal message, which has "E" in that place.
Hash256 eip712Digest(const Hash256& domainSeparator, const Hash256& structHash) {
  Keccak256Hasher h;
  const uint8_t prefix[2] = {0x19, 0x01};
  h.update(prefix);
  h.update(domainSeparator);
  h.update(structHash);
  return h.final();
}

}  // namespace korvel
