/*
 * Pins the digest that an upload authorization signs and the recovery of its signer. One test
 * compares Digest with a generic EIP-712 encoder fed the same message as JSON, so a slip in names,
 * types or order shows up as a different hash. The others sign a fixed message and pass the
 * signature back through Recover, which yields an address and not a verdict: whether it is the
 * expected signer is decided by comparing addresses.
 */
#include "uploadauth/typed_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/eip712.h"
#include "crypto/keccak.h"
#include "uploadauth/envelope.h"
#include "util/hex.h"

namespace korvel::uploadauth {
namespace typed_data_test {

// Turns a readable seed into a repeatable key: its 32-byte Keccak-256 hash is the private scalar.
// The result is dereferenced unchecked, which suits only seeds whose hash is a valid scalar.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}

UploadMessage sampleMessage() {
  UploadMessage m;
  m.IntentID = keccak256(asBytes("intent"));
  m.ShardHash = keccak256(asBytes("shard"));
  m.ShardSize = 4096 * 3 + 17;
  m.Miner = ethAddress(keyOf("miner").publicKey());
  // Eight different bytes, so a nonce that was truncated or byte-swapped would change the digest.
  m.Nonce = 0x0123456789abcdefULL;
  m.Expiry = 1'704'067'500;
  return m;
}

// The same digest through the generic typed-data encoder, as a wallet would describe it.
Hash256 genericDigest(uint64_t chainId, const UploadMessage& m) {
  // Under EIP-712 the order of the fields in each type goes into the type hash, so these lists
  // must keep the order Digest uses. The nonce travels as a decimal string: its value,
  // 81985529216486895, exceeds 2^53, where JSON numbers read as doubles lose digits.
  nlohmann::json doc = {{"types",
                         {{"EIP712Domain",
                           {{{"name", "name"}, {"type", "string"}},
                            {{"name", "version"}, {"type", "string"}},
                            {{"name", "chainId"}, {"type", "uint256"}},
                            {{"name", "verifyingContract"}, {"type", "address"}}}},
                          {"Upload",
                           {{{"name", "intentId"}, {"type", "bytes32"}},
                            {{"name", "shardHash"}, {"type", "bytes32"}},
                            {{"name", "shardSize"}, {"type", "uint64"}},
                            {{"name", "miner"}, {"type", "address"}},
                            {{"name", "nonce"}, {"type", "uint64"}},
                            {{"name", "expiry"}, {"type", "uint64"}}}}}},
                        {"primaryType", "Upload"},
                        {"domain",
                         {{"name", "Korvel Upload"},
                          {"version", "1"},
                          {"chainId", chainId},
                          {"verifyingContract", std::string(kVerifyingContractText)}}},
                        {"message",
                         {{"intentId", "0x" + hexEncode(m.IntentID)},
                          {"shardHash", "0x" + hexEncode(m.ShardHash)},
                          {"shardSize", m.ShardSize},
                          {"miner", "0x" + hexEncode(m.Miner)},
                          {"nonce", std::to_string(m.Nonce)},
                          {"expiry", m.Expiry}}}};
  auto d = eip712Digest(doc);
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : Hash256{};
}

TEST(UploadTypedData, MatchesTheGenericEncoder) {
  // The largest 64-bit id fills the low eight bytes of the uint256 chainId word and catches a
  // narrower or signed conversion.
  for (uint64_t chainId : {uint64_t{1}, uint64_t{9000}, ~uint64_t{0}}) {
    EXPECT_EQ(hexEncode(Digest(chainId, sampleMessage())),
              hexEncode(genericDigest(chainId, sampleMessage())))
        << chainId;
  }
}

TEST(UploadTypedData, SignAndRecoverRoundTrip) {
  const auto key = keyOf("owner");
  const auto want = ethAddress(key.publicKey());
  const auto sig = Sign(7, key, sampleMessage());
  EXPECT_LE(sig[64], 1);
  auto got = Recover(7, sig, sampleMessage());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);

  // The Ethereum form of v recovers the same signer.
  auto eth = sig;
  // Shifts the recovery id 0 or 1 to 27 or 28. The sum is an int, hence the cast back to one byte.
  eth[64] = static_cast<uint8_t>(eth[64] + 27);
  auto again = Recover(7, eth, sampleMessage());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
}

TEST(UploadTypedData, EveryFieldAndTheChainAreBound) {
  const auto key = keyOf("owner");
  const auto want = ethAddress(key.publicKey());
  const auto sig = Sign(1, key, sampleMessage());
  EXPECT_NE(Digest(1, sampleMessage()), Digest(2, sampleMessage()));
  // Recovery finds a key for nearly any digest, so a wrong chain id gives no error but another
  // address.
  auto otherChain = Recover(2, sig, sampleMessage());
  ASSERT_TRUE(otherChain);
  EXPECT_NE(*otherChain, want);

  const std::vector<std::pair<const char*, void (*)(UploadMessage&)>> edits = {
      {"intent", [](UploadMessage& m) { m.IntentID[31] ^= 1; }},
      {"shard hash", [](UploadMessage& m) { m.ShardHash[0] ^= 0x80; }},
      {"size", [](UploadMessage& m) { m.ShardSize += 1; }},
      {"miner", [](UploadMessage& m) { m.Miner[19] ^= 1; }},
      {"nonce", [](UploadMessage& m) { m.Nonce += 1; }},
      {"expiry", [](UploadMessage& m) { m.Expiry -= 1; }},
  };
  // Each edit starts from a new sample, so exactly one field differs from what was signed.
  for (const auto& [name, edit] : edits) {
    UploadMessage m = sampleMessage();
    edit(m);
    auto got = Recover(1, sig, m);
    // Recovery may succeed with another key or fail outright; it never gives the signer.
    if (got) {
      EXPECT_NE(*got, want) << name;
    }
  }
}

TEST(UploadTypedData, RecoverRefusesBadSignatures) {
  const auto sig = Sign(1, keyOf("owner"), sampleMessage());
  auto shortSig = Recover(1, BytesView(sig.data(), 64), sampleMessage());
  ASSERT_FALSE(shortSig);
  EXPECT_EQ(shortSig.error().text(), "upload authorization header is malformed: 64 bytes, want 65");
  EXPECT_TRUE(isAuthFailure(shortSig.error(), AuthFailure::kMalformed));

  auto badV = sig;
  badV[64] = 29;  // 29 - 27 = 2 is no recovery id of a valid signature here
  auto bad = Recover(1, badV, sampleMessage());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("upload authorization header is malformed: "))
      << bad.error().text();
  EXPECT_TRUE(isAuthFailure(bad.error(), AuthFailure::kMalformed));

  // A recovery id of 0 is acceptable by itself; the refusal comes from r and s, which ECDSA
  // requires to be at least 1.
  RecoverableSignature zero{};
  EXPECT_FALSE(Recover(1, zero, sampleMessage()));
}

}  // namespace
}  // namespace korvel::uploadauth
