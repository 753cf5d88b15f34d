/*
 * Pins down the two JSON forms of a miner receipt, the signed payload and the upload answer, and
 * how signing and verification treat versions, address spellings and altered fields. The
 * exact-text tests start from fixedReceipt, whose placeholder address and key belong to nobody.
 * The verification tests start from signedReceipt, which holds a real signature, then change
 * something and verify again. The miner key comes from a fixed text, so addresses are the same on
 * each run.
 */
#include "legacysign/receipt.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "legacysign/signature.h"
#include "util/hex.h"

namespace korvel::legacysign {
namespace receipt_test {

// The Keccak-256 digest of a fixed text serves as the secret, so the key is repeatable. The
// dereference relies on that digest being a valid secp256k1 secret.
Secp256k1PrivateKey minerKey() {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes("receipt miner")));
}

// These values appear literally in the expected JSON texts below, so a change here must be made
// there as well.
MinerReceipt fixedReceipt() {
  MinerReceipt r;
  r.minerAddress = "0xminer";
  r.minerPublicKey = "0xkey";
  r.user = "korvel1user";
  r.intentId = "intent-7";
  r.fileRoot = "froot";
  r.segmentId = 3;
  r.segmentRoot = "sroot";
  r.shardIndex = 5;
  r.shardId = "shard-5";
  r.shardHash = "hash";
  r.shardCid = "cid";
  r.shardSize = 8192;
  r.sectorCommitment = "hash";
  r.minerSeal = "seal";
  r.expiresAtUnix = 1700001800;
  r.minerEndpoint = "https://m.example:9000";
  r.signature = "0xsig";
  r.merklePath = {"p1", "p2"};
  r.leafSize = 4096;
  r.version = 2;
  return r;
}

// A receipt as the daemon makes it, signed over the lower-case address.
MinerReceipt signedReceipt() {
  auto key = minerKey();
  MinerReceipt r = fixedReceipt();
  // Version 0 leaves the choice to SignReceipt, which is expected to set 2.
  r.version = 0;
  r.signature.clear();
  // The address and public key are part of the signed payload, so they have to be in place before
  // SignReceipt runs.
  r.minerAddress = "0x" + hexEncode(ethAddress(key.publicKey()));
  r.minerPublicKey = "0x" + hexEncode(key.publicKey().compressed());
  r.shardHash = r.sectorCommitment = std::string(64, 'a');
  EXPECT_TRUE(SignReceipt(r, key));
  return r;
}

// Starts at index 2 so that the "x" of the prefix stays lower case. Subtracting 32 turns 'a' (97)
// into 'A' (65), and decimal digits are left alone.
std::string upperAfterPrefix(std::string address) {
  for (size_t i = 2; i < address.size(); ++i) {
    if (address[i] >= 'a' && address[i] <= 'f') address[i] = static_cast<char>(address[i] - 32);
  }
  return address;
}

// Stops right after "recovered=", so a test can require just this prefix, or append "0x" when some
// address was recovered, or a space and the expected part when none was.
const std::string kMismatch = "signature does not match expected address: recovered=";

TEST(ReceiptPayload, SignedFieldsInAlphabeticalOrder) {
  // The endpoint, signature, Merkle path and leaf size are set in the fixture but absent here,
  // because the signature does not cover them.
  EXPECT_EQ(receiptPayload(fixedReceipt()),
            R"({"expires_at_unix":1700001800,"file_root":"froot","intent_id":"intent-7",)"
            R"("miner_address":"0xminer","miner_public_key":"0xkey","miner_seal":"seal",)"
            R"("sector_commitment":"hash","segment_id":3,"segment_root":"sroot",)"
            R"("shard_cid":"cid","shard_hash":"hash","shard_id":"shard-5","shard_index":5,)"
            R"("shard_size":8192,"user":"korvel1user","version":2})");
}

TEST(ReceiptPayload, EmptySealAndCidAreLeftOutAndTextIsEscaped) {
  MinerReceipt r = fixedReceipt();
  r.minerSeal.clear();
  r.shardCid.clear();
  r.shardId = "a<b>&\xe2\x80\xa8\xff";
  std::string payload = receiptPayload(r);
  EXPECT_EQ(payload.find("miner_seal"), std::string::npos);
  EXPECT_EQ(payload.find("shard_cid"), std::string::npos);
  EXPECT_NE(payload.find(R"("shard_id":"a\u003cb\u003e\u0026\u2028\ufffd")"), std::string::npos)
      << payload;
}

TEST(MinerReceiptJson, AnswerFormKeepsItsKeyOrderAndOmissions) {
  // This form has its own key order, starting with the version, and also carries the four members
  // the signed payload lacks. The two texts are therefore not interchangeable as input to the
  // hash.
  EXPECT_EQ(MinerReceiptJson(fixedReceipt()),
            R"({"version":2,"miner_address":"0xminer","miner_public_key":"0xkey",)"
            R"("user":"korvel1user","intent_id":"intent-7","file_root":"froot","segment_id":3,)"
            R"("segment_root":"sroot","shard_index":5,"shard_id":"shard-5","shard_hash":"hash",)"
            R"("shard_cid":"cid","shard_size":8192,"sector_commitment":"hash",)"
            R"("miner_seal":"seal","expires_at_unix":1700001800,)"
            R"("miner_endpoint":"https://m.example:9000","signature":"0xsig",)"
            R"("merkle_path":["p1","p2"],"leaf_size":4096})");
  MinerReceipt bare = fixedReceipt();
  bare.shardCid.clear();
  bare.minerSeal.clear();
  bare.minerEndpoint.clear();
  bare.merklePath.clear();
  bare.leafSize = 0;
  bare.signature.clear();
  // Empty cid, seal, endpoint and path and a zero leaf size drop their keys, while an empty
  // signature is still written as "".
  EXPECT_EQ(MinerReceiptJson(bare),
            R"({"version":2,"miner_address":"0xminer","miner_public_key":"0xkey",)"
            R"("user":"korvel1user","intent_id":"intent-7","file_root":"froot","segment_id":3,)"
            R"("segment_root":"sroot","shard_index":5,"shard_id":"shard-5","shard_hash":"hash",)"
            R"("shard_size":8192,"sector_commitment":"hash","expires_at_unix":1700001800,)"
            R"("signature":""})");
}

TEST(SignReceipt, SetsVersionTwoAndVerifiesUnderEveryAddressForm) {
  MinerReceipt r = signedReceipt();
  EXPECT_EQ(r.version, 2);
  EXPECT_TRUE(r.signature.starts_with("0x"));
  // "0x" plus 65 bytes at two digits each: 2 + 130 = 132.
  EXPECT_EQ(r.signature.size(), 132u);

  const std::string lower = r.minerAddress;
  const std::string checksummed = AccountAddress(minerKey().publicKey());
  // Were the two spellings equal, the loop below would not exercise a second address form.
  ASSERT_NE(lower, checksummed);
  for (const std::string& form : {lower, checksummed, upperAfterPrefix(lower)}) {
    // Only the address text changes and the signature stays the one made over the lower-case form.
    // As that text is part of the payload, verification has to find the signed spelling by itself.
    MinerReceipt copy = r;
    copy.minerAddress = form;
    EXPECT_TRUE(VerifyReceipt(copy)) << form;
  }
}

TEST(SignReceipt, KeepsAnExplicitVersion) {
  auto key = minerKey();
  MinerReceipt r = fixedReceipt();
  r.version = 3;
  ASSERT_TRUE(SignReceipt(r, key));
  EXPECT_EQ(r.version, 3);
}

// The reverse of the previous direction: the signature covers the checksummed spelling and the
// receipt is then presented in lower case.
TEST(VerifyReceipt, AReceiptSignedOverTheChecksummedAddressVerifiesInLowerCase) {
  auto key = minerKey();
  MinerReceipt r = signedReceipt();
  r.minerAddress = AccountAddress(key.publicKey());
  r.signature.clear();
  ASSERT_TRUE(SignReceipt(r, key));
  r.minerAddress = "0x" + hexEncode(ethAddress(key.publicKey()));
  EXPECT_TRUE(VerifyReceipt(r));
}

TEST(VerifyReceipt, UnsignedFieldsMayChange) {
  MinerReceipt r = signedReceipt();
  r.minerEndpoint = "https://elsewhere.example";
  r.merklePath = {"x"};
  r.leafSize = 1;
  EXPECT_TRUE(VerifyReceipt(r));
}

TEST(VerifyReceipt, EverySignedFieldIsCovered) {
  // One entry for each of the 16 keys in the signed payload; a newly signed field needs an entry
  // here too. The version moves up to 3 because a value below 2 would also switch the accepted
  // hash.
  const std::vector<std::pair<std::string, std::function<void(MinerReceipt&)>>> changes = {
      {"version", [](MinerReceipt& r) { r.version = 3; }},
      {"miner_address",
       [](MinerReceipt& r) { r.minerAddress[5] = r.minerAddress[5] == '0' ? '1' : '0'; }},
      {"miner_public_key", [](MinerReceipt& r) { r.minerPublicKey += "00"; }},
      {"user", [](MinerReceipt& r) { r.user += "x"; }},
      {"intent_id", [](MinerReceipt& r) { r.intentId += "x"; }},
      {"file_root", [](MinerReceipt& r) { r.fileRoot += "x"; }},
      {"segment_id", [](MinerReceipt& r) { r.segmentId += 1; }},
      {"segment_root", [](MinerReceipt& r) { r.segmentRoot += "x"; }},
      {"shard_index", [](MinerReceipt& r) { r.shardIndex += 1; }},
      {"shard_id", [](MinerReceipt& r) { r.shardId += "x"; }},
      {"shard_hash", [](MinerReceipt& r) { r.shardHash[0] = 'b'; }},
      {"shard_cid", [](MinerReceipt& r) { r.shardCid.clear(); }},
      {"shard_size", [](MinerReceipt& r) { r.shardSize += 1; }},
      {"sector_commitment", [](MinerReceipt& r) { r.sectorCommitment[0] = 'b'; }},
      {"miner_seal", [](MinerReceipt& r) { r.minerSeal += "x"; }},
      {"expires_at_unix", [](MinerReceipt& r) { r.expiresAtUnix += 1; }},
  };
  for (const auto& [field, change] : changes) {
    // Signing afresh for each entry keeps the changes from piling up, so a failure points to a
    // single field.
    MinerReceipt r = signedReceipt();
    change(r);
    auto got = VerifyReceipt(r);
    ASSERT_FALSE(got) << field;
    // Only the prefix is compared, since a changed payload recovers some unrelated address that
    // differs from field to field.
    EXPECT_TRUE(got.error().text().starts_with(kMismatch)) << field << ": " << got.error().text();
  }
}

TEST(VerifyReceipt, VersionBelowTwoIsRawMode) {
  auto key = minerKey();
  MinerReceipt personal = signedReceipt();
  personal.version = 1;
  personal.signature.clear();
  // SignReceipt signs the personal-sign hash even for version 1, while verification at that
  // version accepts the raw payload hash alone, so this signature must be refused.
  ASSERT_TRUE(SignReceipt(personal, key));
  auto got = VerifyReceipt(personal);
  ASSERT_FALSE(got);
  // The "0x" shows that recovery itself worked and merely produced another account.
  EXPECT_TRUE(got.error().text().starts_with(kMismatch + "0x")) << got.error().text();
  EXPECT_TRUE(got.error().text().ends_with(" expected=" + personal.minerAddress));

  MinerReceipt raw = personal;
  // Signs the Keccak hash directly, without the EIP-191 step. The old signature still in the copy
  // does not matter, because the payload leaves it out.
  raw.signature = "0x" + hexEncode(key.sign(payloadHash(asBytes(receiptPayload(raw)))));
  EXPECT_TRUE(VerifyReceipt(raw));
  // Going to version 2 changes both the payload text and the accepted hash.
  raw.version = 2;
  EXPECT_FALSE(VerifyReceipt(raw));
}

TEST(VerifyReceipt, EthereumStyleRecoveryByteIsRefused) {
  MinerReceipt r = signedReceipt();
  Bytes sig = *decodeHex(r.signature);
  // Turns V from 0 or 1 into 27 or 28, the form Ethereum tools commonly use.
  sig[64] += 27;
  r.signature = "0x" + hexEncode(sig);
  auto got = VerifyReceipt(r);
  ASSERT_FALSE(got);
  // No key is recovered from such a V, so the text has nothing between "recovered=" and "
  // expected=".
  EXPECT_EQ(got.error().text(), kMismatch + " expected=" + r.minerAddress);
}

TEST(VerifyReceipt, ReportsTheFirstAttemptsError) {
  MinerReceipt r = signedReceipt();
  // With the size changed too, no spelling of the address can succeed. The error must then quote
  // the upper-case address as given, not another spelling tried afterwards.
  r.minerAddress = upperAfterPrefix(r.minerAddress);
  r.shardSize += 1;
  auto got = VerifyReceipt(r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().ends_with(" expected=" + r.minerAddress)) << got.error().text();
  r.signature.clear();
  EXPECT_EQ(VerifyReceipt(r).error().text(), "missing signature");
}

}  // namespace
}  // namespace korvel::legacysign
