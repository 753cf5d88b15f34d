/*
 * These tests pin the type text, the struct encoding and the signing digest to known hashes and
 * hand-built 32-byte words, and pin the wording of refusals. Work runs in two stages: a types
 * object is parsed once, then the parsed result encodes or hashes JSON values. Malformed or
 * unknown types therefore fail at the first stage and unsuitable values at the second. The value
 * tables wrap one type in a struct T with a single field v, so an encoding is the type hash
 * followed by one word. Tests of whole documents start from a newly built Mail example and edit
 * their own copy.
 */
#include "crypto/eip712.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "crypto/test_hex.h"
#include "util/hex.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::unhex;

// The standard's "Mail" example.
json mailDocument() {
  // Each call parses the text anew, so a test may erase or overwrite members without affecting
  // another. The types, texts and numbers here feed the pinned hashes below, so changing one of
  // them changes those hashes too.
  return json::parse(R"({
    "types": {
      "EIP712Domain": [
        {"name": "name", "type": "string"},
        {"name": "version", "type": "string"},
        {"name": "chainId", "type": "uint256"},
        {"name": "verifyingContract", "type": "address"}
      ],
      "Person": [
        {"name": "name", "type": "string"},
        {"name": "wallet", "type": "address"}
      ],
      "Mail": [
        {"name": "from", "type": "Person"},
        {"name": "to", "type": "Person"},
        {"name": "contents", "type": "string"}
      ]
    },
    "primaryType": "Mail",
    "domain": {
      "name": "Ether Mail",
      "version": "1",
      "chainId": 1,
      "verifyingContract": "0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"
    },
    "message": {
      "from": {"name": "Cow", "wallet": "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},
      "to": {"name": "Bob", "wallet": "0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB"},
      "contents": "Hello, Bob!"
    }
  })");
}

// The stages are checked in the order in which they build on each other: type text, type hash,
// struct hash, domain separator, digest, signature. The first mismatch therefore shows where an
// error entered, since each later value depends on earlier ones.
TEST(Eip712, MailExampleHashesAndSignature) {
  json doc = mailDocument();
  auto types = Eip712Types::parse(doc["types"]);
  ASSERT_TRUE(types) << types.error().text();
  // Person follows Mail once, although two fields use it.
  EXPECT_EQ(*types->encodeType("Mail"),
            "Mail(Person from,Person to,string contents)Person(string name,address wallet)");
  EXPECT_EQ(hexEncode(*types->typeHash("Mail")),
            "a0cedeb2dc280ba39b857546d74f5549c3a1d7bdc2dd96bf881f76108e23dac2");
  // This hash covers the message alone. The domain enters only in the digest, so the same message
  // under another domain keeps this value but signs differently.
  EXPECT_EQ(hexEncode(*types->hashStruct("Mail", doc["message"])),
            "c52c0ee5d84264471806290a3f2c4cecfc5490626bf912d01f240d7a274b371e");

  // The separator runs through the same struct hashing, with the document's domain as the value
  // and EIP712Domain as the type. A field added to that type would change the separator, and with
  // it the digest.
  auto domain = eip712DomainSeparator(doc);
  ASSERT_TRUE(domain) << domain.error().text();
  EXPECT_EQ(hexEncode(*domain), "f2cee375fa42b42143804025fc449deafd50cc031ca257e0b194a650a912090f");
  auto digest = eip712Digest(doc);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(hexEncode(*digest), "be609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2");

  // The example's signer is keccak256("cow"); the nonce is deterministic, so the signature is
  // the published one (v 28 written as recovery id 1).
  auto key = Secp256k1PrivateKey::fromBytes(keccak256(asBytes("cow")));
  ASSERT_TRUE(key);
  RecoverableSignature sig = key->sign(*digest);
  // The 65 bytes are r, then s, 32 bytes each, then the recovery id.
  EXPECT_EQ(hexEncode(sig),
            "4355c47d63924e8a72e509b65029052eb6c299d53a04e167c5775fd466751c9d"
            "07299936d304c153f6443dfa05f40ff007d72911b6f72307f996231605b91562"
            "01");
  // Recovery sees only the digest and the signature. The address it yields is the wallet of the
  // message's "from" person, which ties the whole chain back to the document.
  auto signer = secp256k1Recover(*digest, sig);
  ASSERT_TRUE(signer);
  EXPECT_EQ(toChecksumAddress(ethAddress(*signer)), "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826");
}

TEST(Eip712, DigestFromHashesMatchesDocumentDigest) {
  json doc = mailDocument();
  auto types = Eip712Types::parse(doc["types"]);
  ASSERT_TRUE(types);
  // The hash-only overload must join its inputs as the document overload does, with the domain
  // separator first and the struct hash second. Both are Hash256, so the compiler would not catch
  // swapped arguments, but the digest would differ.
  EXPECT_EQ(eip712Digest(*eip712DomainSeparator(doc), *types->hashStruct("Mail", doc["message"])),
            *eip712Digest(doc));
}

// Z, B and C form a cycle: Z holds B[], B holds C[2] and C holds Z[]. Collecting references must
// strip the array suffix to find the struct and must remember the names already seen, or the walk
// would not end.
TEST(Eip712, ReferencedTypesAreSortedAndRecursionIsAllowed) {
  auto types = Eip712Types::parse(json::parse(R"({
    "Z": [{"name": "b", "type": "B[]"}, {"name": "a", "type": "A"}],
    "B": [{"name": "c", "type": "C[2]"}],
    "A": [{"name": "x", "type": "uint8"}],
    "C": [{"name": "back", "type": "Z[]"}],
    "Node": [{"name": "kids", "type": "Node[]"}, {"name": "v", "type": "uint8"}]
  })"));
  ASSERT_TRUE(types) << types.error().text();
  // The fields name B before A, yet A is printed first because the referenced structs are sorted.
  // C is reached only through B and still belongs in the list. Its reference back to Z adds no
  // second Z.
  EXPECT_EQ(*types->encodeType("Z"), "Z(B[] b,A a)A(uint8 x)B(C[2] c)C(Z[] back)");
  // Starting elsewhere in the same cycle changes only which struct leads: C moves to the front and
  // Z takes its sorted place at the end.
  EXPECT_EQ(*types->encodeType("C"), "C(Z[] back)A(uint8 x)B(C[2] c)Z(B[] b,A a)");
  // A struct that refers only to itself has nothing to append.
  EXPECT_EQ(*types->encodeType("Node"), "Node(Node[] kids,uint8 v)");
  EXPECT_EQ(*types->typeHash("Node"), keccak256(asBytes("Node(Node[] kids,uint8 v)")));
  // Asking for a name that was not in the parsed types is an error result, not an empty text.
  auto unknown = types->encodeType("Missing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown type \"Missing\"");
}

// A word in the table with the wrong number of digits is reported here under its own text. The
// check does not stop the test, so the mismatch it causes in the comparison appears as well.
std::string word(std::string_view hex) {
  EXPECT_EQ(hex.size(), 64u) << hex;
  return std::string(hex);
}

TEST(Eip712, EncodesEachKindOfValue) {
  const std::string ff32(64, 'f');
  const std::string zero31(62, '0');
  // This is the hash of no input. An empty string, empty bytes and an empty array all encode to
  // it, because each hashes zero bytes of content.
  const std::string emptyKeccak =
      "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";
  // Puts one byte at the low end of a big-endian word: w(7) is 62 zero digits followed by "07".
  auto w = [&](uint8_t last) { return zero31 + hexEncode(Bytes{last}); };
  // Integers fill the word from the right and negative ones are sign-extended: int8 -128 is 31
  // bytes of ff and then 80, and int16 "-0x10" is -16, which ends in f0. Fixed bytes fill it from
  // the left, so bytes3 is followed by 58 zero digits. An array is the hash of its elements' words
  // joined together: uint8[2] of 1 and 2 hashes 64 bytes, not two. In a nested array each inner
  // array is first reduced to its own hash.
  struct Case {
    std::string type;
    json value;
    std::string encoded;  // the field's 32-byte word
  } cases[] = {
      {"uint8", 255, w(0xff)},
      {"uint8", "0xff", w(0xff)},
      {"uint8", "0XFF", w(0xff)},
      {"uint8", "007", w(7)},
      {"uint64", json(18446744073709551615ull), std::string(48, '0') + std::string(16, 'f')},
      {"uint256", "115792089237316195423570985008687907853269984665640564039457584007913129639935",
       ff32},
      {"uint256", "0x" + ff32, ff32},
      {"int8", -1, ff32},
      {"int8", "-1", ff32},
      {"int8", -128, std::string(62, 'f') + "80"},
      {"int8", 127, w(0x7f)},
      {"int16", "-0x10", std::string(62, 'f') + "f0"},
      {"int64", json(std::numeric_limits<int64_t>::min()),
       std::string(48, 'f') + "8" + std::string(15, '0')},
      {"int256", "-57896044618658097711785492504343953926634992332820282019728792003956564819968",
       "8" + std::string(63, '0')},
      {"int256", "-0", std::string(64, '0')},
      {"bool", true, w(1)},
      {"bool", false, w(0)},
      {"address", "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826",
       std::string(24, '0') + "cd2a3d9f938e13cd947ec05abc7fe734df8dd826"},
      {"bytes3", "0x010203", "010203" + std::string(58, '0')},
      {"bytes32", "0x" + ff32, ff32},
      {"string", "Hello, Bob!", hexEncode(keccak256(asBytes("Hello, Bob!")))},
      {"string", "", emptyKeccak},
      {"bytes", "0x", emptyKeccak},
      {"bytes", "0xdeadbeef", hexEncode(keccak256(unhex("deadbeef")))},
      {"uint8[2]", json::array({1, 2}), hexEncode(keccak256(unhex(w(1) + w(2))))},
      {"uint8[]", json::array(), emptyKeccak},
      {"uint8[][]", json::array({json::array({1}), json::array()}),
       hexEncode(keccak256(concat(keccak256(unhex(w(1))), unhex(emptyKeccak))))},
      {"string[]", json::array({"a"}), hexEncode(keccak256(keccak256(asBytes("a"))))},
  };
  for (const auto& c : cases) {
    // nlohmann/json turns a brace list into an object when every item is a two-element list
    // starting with a string. The explicit json::array keeps the field list an array, here holding
    // one object.
    json types = {{"T", json::array({{{"name", "v"}, {"type", c.type}}})}};
    auto parsed = Eip712Types::parse(types);
    ASSERT_TRUE(parsed) << c.type << ": " << parsed.error().text();
    auto data = parsed->encodeData("T", json{{"v", c.value}});
    ASSERT_TRUE(data) << c.type << " " << c.value.dump() << ": " << data.error().text();
    // The type hash is computed from literal text rather than taken from the parsed types, so the
    // check does not rely on the code under test. The data must be exactly 64 bytes: this hash and
    // one word.
    Hash256 typeHash = keccak256(asBytes("T(" + c.type + " v)"));
    EXPECT_EQ(hexEncode(*data), hexEncode(typeHash) + word(c.encoded))
        << c.type << " " << c.value.dump();
  }
}

// A struct field contributes the 32-byte hash of its value, and an array of structs contributes
// the hash of its elements' hashes joined together.
TEST(Eip712, NestedStructsAreHashedInPlace) {
  auto types = Eip712Types::parse(json::parse(R"({
    "Outer": [{"name": "inner", "type": "Inner"}, {"name": "list", "type": "Inner[]"}],
    "Inner": [{"name": "x", "type": "uint8"}]
  })"));
  ASSERT_TRUE(types);
  json inner = {{"x", 5}};
  Hash256 innerHash = *types->hashStruct("Inner", inner);
  // The same inner value is used three times, so a single known hash is enough to build the whole
  // expected encoding.
  auto data = types->encodeData("Outer", {{"inner", inner}, {"list", json::array({inner, inner})}});
  ASSERT_TRUE(data) << data.error().text();
  // The result is 96 bytes: the type hash, then innerHash unchanged for the single struct, then
  // the hash of the 64 bytes made of two innerHash values.
  EXPECT_EQ(*data,
            concat(*types->typeHash("Outer"), innerHash, keccak256(concat(innerHash, innerHash))));
  // Members the struct does not declare are not part of the encoding.
  EXPECT_EQ(*types->hashStruct("Inner", {{"x", 5}, {"extra", "ignored"}}), innerHash);
}

TEST(Eip712, RefusesBadValues) {
  // The range rows sit one step past each limit: 256 for uint8, 128 and -129 for int8, 2^256 for
  // uint256 and 2^255 for int256. The hex row, a 1 and 64 zeros, is 2^256 again. JSON
  // floating-point numbers are refused even when whole, as 1e30 is, because they may already have
  // lost digits. A wrong JSON kind, such as true for uint8, has its own message, distinct from
  // text that is not a number.
  struct Case {
    std::string type;
    json value;
    std::string error;
  } cases[] = {
      {"uint8", 256, "value out of range for uint8"},
      {"uint8", -1, "value out of range for uint8"},
      {"uint8", "-0x1", "value out of range for uint8"},
      {"int8", 128, "value out of range for int8"},
      {"int8", -129, "value out of range for int8"},
      {"uint256", "115792089237316195423570985008687907853269984665640564039457584007913129639936",
       "value out of range for uint256"},
      {"uint256", "0x1" + std::string(64, '0'), "value out of range for uint256"},
      {"int256", "57896044618658097711785492504343953926634992332820282019728792003956564819968",
       "value out of range for int256"},
      {"uint8", 1.5, "uint8 value is not an exact integer (write large values as strings)"},
      {"uint256", 1e30, "uint256 value is not an exact integer (write large values as strings)"},
      {"uint8", "12a", "uint8 value is not a number"},
      {"uint8", "", "uint8 value is not a number"},
      {"uint8", "-", "uint8 value is not a number"},
      {"uint8", "0x", "uint8 value is not a number"},
      {"uint8", " 1", "uint8 value is not a number"},
      {"uint8", "+1", "uint8 value is not a number"},
      {"uint8", true, "uint8 value must be an integer or a string"},
      {"bytes3", "0x0102", "bytes3 value has 2 bytes, want 3"},
      {"bytes", "0102", "bytes value must be a \"0x\" hex string"},
      {"bytes", "0x012", "bytes value: odd length hex string"},
      {"bool", "true", "bool value must be true or false"},
      {"bool", 1, "bool value must be true or false"},
      {"string", 5, "string value must be a string"},
      {"address", "0x1234", "invalid address: 4 hex digits, want 40"},
      {"address", 1, "address value must be a hex string"},
      {"uint8[2]", json::array({1}), "uint8[2] value has 1 elements"},
      {"uint8[]", 5, "uint8[] value must be an array"},
      {"uint8[]", json::array({1, 300}), "element 1: value out of range for uint8"},
  };
  for (const auto& c : cases) {
    json types = {{"T", json::array({{{"name", "v"}, {"type", c.type}}})}};
    auto parsed = Eip712Types::parse(types);
    // Parsing has to succeed for every row, which shows that the refusal below comes from the
    // value and not from its type.
    ASSERT_TRUE(parsed) << c.type;
    auto data = parsed->encodeData("T", json{{"v", c.value}});
    ASSERT_FALSE(data) << c.type << " " << c.value.dump();
    // The struct level puts the field and struct name before the inner message. Array elements add
    // their index, counted from zero, so 300 in [1, 300] is reported as element 1.
    EXPECT_EQ(data.error().text(), "field \"v\" of T: " + c.error)
        << c.type << " " << c.value.dump();
  }
}

TEST(Eip712, RefusesMissingAndMisshapenStructs) {
  auto types = Eip712Types::parse(mailDocument()["types"]);
  ASSERT_TRUE(types);
  json message = mailDocument()["message"];
  // Each value is built by a lambda called on the spot, which edits a copy of the valid message.
  // Each row thus differs from a good message in one place only.
  struct Case {
    json value;
    std::string error;
  } cases[] = {
      {[&] {
         json m = message;
         m.erase("contents");
         return m;
       }(),
       "missing field \"contents\" of Mail"},
      {[&] {
         json m = message;
         // A null member is treated as missing: the expected text is the same as for the erased
         // field above.
         m["contents"] = nullptr;
         return m;
       }(),
       "missing field \"contents\" of Mail"},
      {[&] {
         json m = message;
         // The damage is one level down, so the error names the path from the outside in: field
         // "to" of Mail first, then the missing field of Person.
         m["to"].erase("wallet");
         return m;
       }(),
       "field \"to\" of Mail: missing field \"wallet\" of Person"},
      {[&] {
         json m = message;
         // A field of struct type needs a JSON object. The message names the expected struct,
         // Person, while the prefix names the field.
         m["from"] = "Cow";
         return m;
       }(),
       "field \"from\" of Mail: Person value must be an object"},
      {json::array(), "Mail value must be an object"},
  };
  for (const auto& c : cases) {
    auto r = types->hashStruct("Mail", c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Eip712, RefusesBadTypeDefinitions) {
  // All of these fail while the types are parsed, before any value is seen. Sizes must be written
  // out and valid: uint has none, 7 is not a multiple of 8, 264 exceeds 256 and 08 has a leading
  // zero. An unknown array type is reported by its element type, so Foo[] gives Foo. Punctuation
  // in names is refused because it would make the encoded type text ambiguous. The last row needs
  // the j delimiter, since its text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  struct Case {
    const char* types;
    const char* error;
  } cases[] = {
      {R"([])", "typed data types must be an object"},
      {R"({"T": {}})", "fields of T must be an array"},
      {R"({"T": [{"name": "v"}]})",
       "fields of T must be objects with string \"name\" and \"type\""},
      {R"({"T": [{"name": "v", "type": 3}]})",
       "fields of T must be objects with string \"name\" and \"type\""},
      {R"({"T": [{"name": "v", "type": "Foo"}]})", "unknown type \"Foo\" of field \"v\" in T"},
      {R"({"T": [{"name": "v", "type": "Foo[]"}]})", "unknown type \"Foo\" of field \"v\" in T"},
      {R"({"T": [{"name": "v", "type": "uint"}]})", "unknown type \"uint\" of field \"v\" in T"},
      {R"({"T": [{"name": "v", "type": "uint7"}]})", "unknown type \"uint7\" of field \"v\" in T"},
      {R"({"T": [{"name": "v", "type": "int264"}]})",
       "unknown type \"int264\" of field \"v\" in T"},
      {R"({"T": [{"name": "v", "type": "uint08"}]})",
       "unknown type \"uint08\" of field \"v\" in T"},
      {R"({"T": [{"name": "v", "type": "bytes0"}]})",
       "unknown type \"bytes0\" of field \"v\" in T"},
      {R"({"T": [{"name": "v", "type": "bytes33"}]})",
       "unknown type \"bytes33\" of field \"v\" in T"},
      {R"({"T": [{"name": "v", "type": "uint8[0]"}]})",
       "field \"v\" of T: invalid array length in type \"uint8[0]\""},
      {R"({"T": [{"name": "v", "type": "uint8[01]"}]})",
       "field \"v\" of T: invalid array length in type \"uint8[01]\""},
      {R"({"T": [{"name": "v", "type": "uint8[x]"}]})",
       "field \"v\" of T: invalid array length in type \"uint8[x]\""},
      {R"({"T": [{"name": "v", "type": "[]"}]})", "field \"v\" of T: invalid type \"[]\""},
      {R"({"T": [{"name": "v", "type": "uint8]"}]})", "field \"v\" of T: invalid type \"uint8]\""},
      {R"({"T": [{"name": "a,b", "type": "uint8"}]})", "invalid field name \"a,b\" in T"},
      {R"({"T": [{"name": "", "type": "uint8"}]})", "invalid field name \"\" in T"},
      {R"({"T": [{"name": "v", "type": "uint8"}, {"name": "v", "type": "bool"}]})",
       "duplicate field \"v\" in T"},
      {R"({"uint256": []})", "invalid struct type name \"uint256\""},
      {R"j({"T(uint8 x)": []})j", "invalid struct type name \"T(uint8 x)\""},
  };
  for (const auto& c : cases) {
    auto r = Eip712Types::parse(json::parse(c.types));
    ASSERT_FALSE(r) << c.types;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Node refers to itself through an array, so the types set no bound on the depth and the value
// decides it. Encoding follows that nesting by recursion and needs a limit of its own.
TEST(Eip712, DeepNestingIsRefusedNotFollowed) {
  auto types = Eip712Types::parse(json::parse(R"({
    "Node": [{"name": "kids", "type": "Node[]"}]
  })"));
  ASSERT_TRUE(types);
  // Builds the chain from the innermost node outwards, moving each finished node into a new
  // parent. This needs no recursion and copies no subtree, even at 10000 levels. nest(n) yields n
  // + 1 nodes, the innermost with an empty list.
  auto nest = [](int levels) {
    json node = {{"kids", json::array()}};
    for (int i = 0; i < levels; ++i) {
      json parent = {{"kids", json::array()}};
      parent["kids"].push_back(std::move(node));
      node = std::move(parent);
    }
    return node;
  };
  EXPECT_TRUE(types->hashStruct("Node", nest(10)));
  auto deep = types->hashStruct("Node", nest(10000));
  ASSERT_FALSE(deep);
  // Only the core text is searched for, because the enclosing levels put their field and element
  // prefixes before it.
  EXPECT_NE(deep.error().text().find("typed data nested deeper than 64 levels"), std::string::npos);
}

TEST(Eip712, DocumentShapeErrors) {
  struct Case {
    // Each edit changes the document in place and leaves the rest valid, so a row tests one fault.
    // The prefixes "domain:" and "message:" tell which half of the document was being hashed.
    std::function<void(json&)> edit;
    std::string error;
  } cases[] = {
      {[](json& d) { d.erase("message"); }, "typed data has no \"message\""},
      {[](json& d) { d.erase("types"); }, "typed data has no \"types\""},
      {[](json& d) { d.erase("domain"); }, "typed data has no \"domain\""},
      {[](json& d) { d["primaryType"] = 1; }, "typed data primaryType must be a string"},
      {[](json& d) { d["primaryType"] = "Letter"; }, "message: unknown type \"Letter\""},
      {[](json& d) { d["types"].erase("EIP712Domain"); }, "typed data types have no EIP712Domain"},
      {[](json& d) { d["domain"]["chainId"] = "one"; },
       "domain: field \"chainId\" of EIP712Domain: uint256 value is not a number"},
      {[](json& d) { d = json::array(); }, "typed data must be a JSON object"},
  };
  for (const auto& c : cases) {
    // A new document for each row keeps one edit from leaking into the next.
    json doc = mailDocument();
    c.edit(doc);
    auto r = eip712Digest(doc);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvel
