// Cross-checks signatures, typed-data digests and addresses against ethers, run under node.
// The check fails (never skips) when node or the pinned packages are missing: run ./dev setup.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/eip191.h"
#include "crypto/eip712.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "testing/node_peer/node_peer.h"
#include "util/hex.h"

namespace korvel {
namespace {

using korvel::testing::askEthers;
using nlohmann::json;

// Digests and signatures are compared with the answers as text, so the prefix and the letter case
// count as much as the bytes.
std::string hex0x(BytesView b) { return "0x" + hexEncode(b); }

// Hashing a seed text gives the 32 bytes a private key needs. The seeds are fixed, so each run
// uses the same keys and, with deterministic nonces, the same signatures.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}

// Both typed-data tests use these documents, and the position in the list links a document to its
// request and its answer. Integers too large for a JavaScript number to hold exactly, beyond 2^53,
// are written as strings, because node would otherwise round them before hashing.
std::vector<json> typedDocuments() {
  std::vector<json> docs;
  docs.push_back(json::parse(R"({
    "types": {
      "EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                       {"name": "chainId", "type": "uint256"},
                       {"name": "verifyingContract", "type": "address"}],
      "Person": [{"name": "name", "type": "string"}, {"name": "wallet", "type": "address"}],
      "Mail": [{"name": "from", "type": "Person"}, {"name": "to", "type": "Person"},
               {"name": "contents", "type": "string"}]
    },
    "primaryType": "Mail",
    "domain": {"name": "Ether Mail", "version": "1", "chainId": 1,
               "verifyingContract": "0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"},
    "message": {
      "from": {"name": "Cow", "wallet": "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},
      "to": {"name": "Bob", "wallet": "0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB"},
      "contents": "Hello, Bob!"
    }
  })"));
  // Every kind of value, nested structs and arrays, extremes of the integer ranges.
  docs.push_back(json::parse(R"({
    "types": {
      "EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                       {"name": "chainId", "type": "uint256"},
                       {"name": "verifyingContract", "type": "address"},
                       {"name": "salt", "type": "bytes32"}],
      "Group": [{"name": "name", "type": "string"}, {"name": "owner", "type": "Person"},
                {"name": "members", "type": "Person[]"}, {"name": "scores", "type": "uint256[3]"},
                {"name": "data", "type": "bytes"}, {"name": "tag", "type": "bytes32"},
                {"name": "delta", "type": "int64"}, {"name": "active", "type": "bool"},
                {"name": "admins", "type": "address[]"}, {"name": "matrix", "type": "uint8[][]"},
                {"name": "labels", "type": "string[]"}, {"name": "blobs", "type": "bytes[]"},
                {"name": "max", "type": "uint256"}, {"name": "min", "type": "int256"},
                {"name": "small", "type": "int8"}, {"name": "short", "type": "bytes1"},
                {"name": "pairs", "type": "Person[2][]"}],
      "Person": [{"name": "name", "type": "string"}, {"name": "wallet", "type": "address"},
                 {"name": "tags", "type": "string[]"}]
    },
    "primaryType": "Group",
    "domain": {"name": "Groups", "version": "2", "chainId": "0x7a69",
               "verifyingContract": "0x0000000000000000000000000000000000000a01",
               "salt": "0xf2d857f4a3edcb9b78b4d503bfe733db1e3f6cdc2b7971ee739626c97e86a558"},
    "message": {
      "name": "héllo \"wörld\"\n",
      "owner": {"name": "Ann", "wallet": "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf", "tags": []},
      "members": [
        {"name": "", "wallet": "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf", "tags": ["a", "b"]},
        {"name": "Cy", "wallet": "0x6813EB9362372EEF6200F3B1DBC3F819671CBA69", "tags": [""]}
      ],
      "scores": [0, "12345678901234567890123456789", "0xdeadbeef"],
      "data": "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
      "tag": "0x0000000000000000000000000000000000000000000000000000000000000001",
      "delta": "-9223372036854775808",
      "active": true,
      "admins": [],
      "matrix": [[1, 2, 3], [], [255]],
      "labels": ["x", "", "long label with spaces"],
      "blobs": ["0x", "0xff"],
      "max": "115792089237316195423570985008687907853269984665640564039457584007913129639935",
      "min": "-57896044618658097711785492504343953926634992332820282019728792003956564819968",
      "small": -128,
      "short": "0xab",
      "pairs": [[{"name": "p", "wallet": "0x0000000000000000000000000000000000000001", "tags": []},
                 {"name": "q", "wallet": "0x0000000000000000000000000000000000000002", "tags": ["t"]}]]
    }
  })"));
  // The upload authorization shape, with a domain that names only some fields.
  docs.push_back(json::parse(R"({
    "types": {
      "EIP712Domain": [{"name": "name", "type": "string"}, {"name": "chainId", "type": "uint256"}],
      "Upload": [{"name": "intentId", "type": "bytes32"}, {"name": "shardHash", "type": "bytes32"},
                 {"name": "shardSize", "type": "uint64"}, {"name": "miner", "type": "address"},
                 {"name": "nonce", "type": "uint64"}, {"name": "expiry", "type": "uint64"}]
    },
    "primaryType": "Upload",
    "domain": {"name": "Korvel Upload", "chainId": 262144},
    "message": {
      "intentId": "0x1111111111111111111111111111111111111111111111111111111111111111",
      "shardHash": "0x2222222222222222222222222222222222222222222222222222222222222222",
      "shardSize": 4194304,
      "miner": "0x0000000000000000000000000000000000000A01",
      "nonce": "18446744073709551615",
      "expiry": 1700000900
    }
  })"));
  return docs;
}

// Each document is hashed on both sides and the results compared. One call carries all the
// requests, and the answers are read back by position, so requests must be added in document
// order.
TEST(EthersInterop, TypedDataDigestsMatch) {
  std::vector<json> docs = typedDocuments();
  std::vector<json> requests;
  for (const auto& d : docs) requests.push_back({{"op", "typedDigest"}, {"typed", d}});
  auto answers = askEthers(requests);
  ASSERT_TRUE(answers) << answers.error().text();
  for (size_t i = 0; i < docs.size(); ++i) {
    const json& a = (*answers)[i];
    // The streamed member is read only if the assertion fails, which is when it exists. The order
    // matters because operator[] on a const json requires the key to be present.
    ASSERT_FALSE(a.contains("error")) << i << ": " << a["error"];
    auto digest = eip712Digest(docs[i]);
    ASSERT_TRUE(digest) << i << ": " << digest.error().text();
    // The separator is compared as well as the digest. If both differ, the domain is already
    // hashed differently; if only the digest differs, look at the message or its types.
    auto domain = eip712DomainSeparator(docs[i]);
    ASSERT_TRUE(domain);
    EXPECT_EQ(hex0x(*digest), a["digest"]) << "document " << i;
    EXPECT_EQ(hex0x(*domain), a["domainSeparator"]) << "document " << i;
  }
}

// Here the other side recovers the signer from the document and our signature, so it has to reach
// the same digest by itself. A wrong digest or recovery id would yield another address or an
// error.
TEST(EthersInterop, EthersRecoversOurTypedSignatures) {
  std::vector<json> docs = typedDocuments();
  std::vector<json> requests;
  std::vector<std::string> signers;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Each document gets its own key, so an answer matched to the wrong document would show a
    // different signer.
    auto key = keyOf("typed signer " + std::to_string(i));
    auto digest = eip712Digest(docs[i]);
    ASSERT_TRUE(digest);
    requests.push_back(
        {{"op", "recoverTyped"}, {"typed", docs[i]}, {"sig", hex0x(key.sign(*digest))}});
    signers.push_back(toChecksumAddress(ethAddress(key.publicKey())));
  }
  auto answers = askEthers(requests);
  ASSERT_TRUE(answers) << answers.error().text();
  for (size_t i = 0; i < docs.size(); ++i) {
    // When the answer has no address, the default is the answer's whole text. The failure message
    // then shows what came back, such as an error, instead of an empty string.
    EXPECT_EQ((*answers)[i].value("address", (*answers)[i].dump()), signers[i]) << "document " << i;
  }
}

TEST(EthersInterop, PersonalMessagesHashAndRecoverAlike) {
  // The messages are 0, 11, 32 and 1000 bytes long. The personal-message prefix contains the
  // length in decimal, so these give one, two and four digits. The 32-byte one is a raw hash,
  // which must still be prefixed as a message and not signed as if it were the digest.
  std::vector<Bytes> messages = {{}, toBytes("hello world")};
  Hash256 payloadHash = keccak256(asBytes("receipt payload"));
  messages.emplace_back(payloadHash.begin(), payloadHash.end());
  Bytes binary(1000);
  // Fills the buffer with a fixed pattern: 7, 138, then 269 cut to 13. As 131 is odd, the first
  // 256 entries take every byte value once, including zero and bytes that are not valid text.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 131 + 7);
  messages.push_back(binary);

  auto key = keyOf("personal signer");
  std::string address = toChecksumAddress(ethAddress(key.publicKey()));
  std::vector<json> requests;
  for (const auto& m : messages) {
    // Every message adds two requests, the hash first and the recovery second, so the answers for
    // message i are at 2i and 2i + 1. A further request per message would need both index
    // calculations below changed.
    requests.push_back({{"op", "hashMessage"}, {"msg", hex0x(m)}});
    // The message goes over as hex and the signature is made over our own hash of it. Recovery
    // gives our address only if the other side hashes the same bytes in the same way.
    requests.push_back({{"op", "recoverPersonal"},
                        {"msg", hex0x(m)},
                        {"sig", hex0x(key.sign(personalMessageHash(m)))}});
  }
  auto answers = askEthers(requests);
  ASSERT_TRUE(answers) << answers.error().text();
  for (size_t i = 0; i < messages.size(); ++i) {
    // The empty default turns a missing member into an ordinary mismatch, so the loop goes on to
    // the other messages.
    EXPECT_EQ((*answers)[2 * i].value("digest", ""), hex0x(personalMessageHash(messages[i])))
        << messages[i].size() << " bytes";
    EXPECT_EQ((*answers)[2 * i + 1].value("address", ""), address)
        << messages[i].size() << " bytes";
  }
}

// All requests go out in one batch: first 32 checksum requests, then two for each of 8 keys. The
// reading loops below depend on this layout.
TEST(EthersInterop, ChecksumsKeysAndSignaturesAgree) {
  std::vector<json> requests;
  std::vector<std::string> checksums;
  for (int i = 0; i < 32; ++i) {
    Hash256 h = keccak256(asBytes("address " + std::to_string(i)));
    EthAddress a;
    // The first 20 bytes of a hash serve here as arbitrary address bytes. This is not how an
    // address is derived from a key, which takes the last 20.
    std::copy(h.begin(), h.begin() + 20, a.begin());
    requests.push_back({{"op", "checksum"}, {"addr", hex0x(a)}});
    checksums.push_back(toChecksumAddress(a));
  }
  std::vector<std::string> keyAddresses;
  std::vector<RecoverableSignature> sigs;
  for (int i = 0; i < 8; ++i) {
    auto key = keyOf("key " + std::to_string(i));
    Hash256 digest = keccak256(asBytes("digest " + std::to_string(i)));
    // The address request comes before the signing request for each key. With 32 checksum answers
    // ahead of them, the pair for key 3 is at 38 and 39.
    requests.push_back({{"op", "addressOfKey"}, {"key", hex0x(key.secretBytes())}});
    requests.push_back(
        {{"op", "signDigest"}, {"key", hex0x(key.secretBytes())}, {"digest", hex0x(digest)}});
    keyAddresses.push_back(toChecksumAddress(ethAddress(key.publicKey())));
    // Our results are stored while the requests are built, so they cannot depend on the answers.
    sigs.push_back(key.sign(digest));
  }
  auto answers = askEthers(requests);
  ASSERT_TRUE(answers) << answers.error().text();
  for (size_t i = 0; i < checksums.size(); ++i) {
    EXPECT_EQ((*answers)[i].value("address", ""), checksums[i]);
  }
  for (size_t i = 0; i < keyAddresses.size(); ++i) {
    EXPECT_EQ((*answers)[checksums.size() + 2 * i].value("address", ""), keyAddresses[i]);
    // Both sign with RFC 6979 nonces, so the bytes match; ethers writes V as 27/28.
    RecoverableSignature eth = sigs[i];
    // Byte 64 comes after r and s and holds our recovery id, so 0 becomes 27 and 1 becomes 28. The
    // change is made on a copy, and sigs keeps its own form.
    eth[64] += 27;
    EXPECT_EQ((*answers)[checksums.size() + 2 * i + 1].value("sig", ""), hex0x(eth));
  }
}

}  // namespace
}  // namespace korvel
