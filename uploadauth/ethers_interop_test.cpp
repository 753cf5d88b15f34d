// Envelopes signed by ethers verify here, and ours verify there. Runs the pinned ethers peer
// under node; fails (never skips) when it is missing: run ./dev setup.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keccak.h"
#include "testing/node_peer/node_peer.h"
#include "uploadauth/authorize.h"
#include "uploadauth/envelope.h"
#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "util/hex.h"

namespace korvel::uploadauth {
namespace ethers_interop_test {

using korvel::testing::askEthers;
using nlohmann::json;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// The chain id handed to both sides, here and in the typed document, so their domain separators
// can be compared.
constexpr uint64_t kChain = 262144;
constexpr int64_t kT = 1'704'067'200;
// The tests pass this instant in instead of reading a clock, so expiry checks give the same result
// on each run.
const TimePoint kNow = TimePoint(seconds(kT));

// Hashes the seed text into a private key, so one seed gives the same key and address on each run.
// The result is dereferenced unchecked: a seed has to hash to a valid key.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}

// The Upload typed data as a wallet is handed it.
json typedDocument(uint64_t chainId, const UploadMessage& m) {
  // The field order under "Upload" has to match kUploadType, because EIP-712 hashes the type text
  // with its fields in that order. The domain name and version are spelled out here, so changing
  // only the C++ constants makes the digests differ. The uint64 values travel as decimal strings:
  // JavaScript numbers are exact only up to 2^53, and 18446744073709551615 would be rounded.
  return {{"types",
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
            {"shardSize", std::to_string(m.ShardSize)},
            {"miner", toChecksumAddress(m.Miner)},
            {"nonce", std::to_string(m.Nonce)},
            {"expiry", std::to_string(m.Expiry)}}}};
}

// Builds a message in which only nonce and size vary. Its two hashes pass through the production
// parsers, once with the "intent_" prefix and once as bare hex, and the expiry is 300 seconds
// after kNow.
UploadMessage message(uint64_t nonce, uint64_t size = 65536) {
  UploadMessage m;
  m.IntentID = *ParseIntentID("intent_" + hexEncode(keccak256(asBytes("deal"))));
  m.ShardHash = *ParseShardHash(hexEncode(keccak256(asBytes("bytes"))));
  m.ShardSize = size;
  m.Miner = ethAddress(keyOf("miner").publicKey());
  m.Nonce = nonce;
  m.Expiry = kT + 300;
  return m;
}

TEST(UploadEnvelopeEthers, DigestsAgreeAndSignaturesCrossOver) {
  const auto owner = keyOf("owner");
  std::vector<json> requests;
  // Besides an ordinary message, this puts the largest uint64 in the nonce and then in the size,
  // to show that both sides encode the full 64-bit range alike.
  const std::vector<UploadMessage> messages = {message(1), message(~uint64_t{0}, 1),
                                               message(0, ~uint64_t{0})};
  // Two requests go out per message, so the answers for message i are expected at 2i and 2i+1; for
  // i = 1 those are 2 and 3.
  for (const auto& m : messages) {
    requests.push_back({{"op", "typedDigest"}, {"typed", typedDocument(kChain, m)}});
    requests.push_back({{"op", "recoverTyped"},
                        {"typed", typedDocument(kChain, m)},
                        {"sig", "0x" + hexEncode(Sign(kChain, owner, m))}});
  }
  auto answers = askEthers(requests);
  ASSERT_TRUE(answers) << answers.error().text();
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& digest = (*answers)[2 * i];
    const json& recovered = (*answers)[2 * i + 1];
    ASSERT_FALSE(digest.contains("error")) << digest.dump();
    EXPECT_EQ(digest["digest"], "0x" + hexEncode(Digest(kChain, messages[i])));
    // Checked apart from the digest to narrow down a mismatch: if this holds and the digest
    // differs, the fault lies in the struct hash or in how the two are joined.
    EXPECT_EQ(digest["domainSeparator"], "0x" + hexEncode(DomainSeparator(kChain)));
    EXPECT_EQ(recovered["address"], toChecksumAddress(ethAddress(owner.publicKey())));
  }
}

// The peer signs with the owner's secret key, and the one resulting signature is then used in four
// ways: accepted, repeated, set against a changed message, and parsed too late.
TEST(UploadEnvelopeEthers, EthersEnvelopeVerifiesAndIsRefusedWhenReplayedTamperedOrExpired) {
  const auto owner = keyOf("owner");
  const EthAddress ownerAddr = ethAddress(owner.publicKey());
  const UploadMessage signedMsg = message(424242);
  auto answers = askEthers({{{"op", "signTyped"},
                             {"key", "0x" + hexEncode(owner.secretBytes())},
                             {"typed", typedDocument(kChain, signedMsg)}}});
  ASSERT_TRUE(answers) << answers.error().text();
  ASSERT_TRUE((*answers)[0].contains("sig")) << (*answers)[0].dump();
  const std::string sig = (*answers)[0]["sig"];

  // As it arrives over HTTP.
  const HeaderFields fields = {{"X-Korvel-Upload-Signature", sig},
                               {"X-Korvel-Upload-Nonce", std::to_string(signedMsg.Nonce)},
                               {"X-Korvel-Upload-Expiry", std::to_string(signedMsg.Expiry)}};
  auto headers = ParseHeaders(fields, kNow);
  ASSERT_TRUE(headers) << headers.error().text();
  // Recover takes 27 off such a value, so 27 becomes recovery id 0 and 28 becomes 1. This check
  // proves that the wallet form, not only our own 0/1 form, goes through the path below.
  EXPECT_GE(headers->Signature[64], 27);  // ethers writes v as 27/28

  // Stands in for the ownership rule: only the owner's address passes. The tampered case below
  // looks for part of this refusal text.
  auto allowed = [&](const EthAddress& s) -> Result<void> {
    if (s == ownerAddr) return {};
    return failf("signer {} is not the owner of intent x or its Agent Key", toChecksumAddress(s));
  };
  NonceCache cache = NonceCache::forMiner();
  UploadMessage base = signedMsg;
  auto ok = authorizeSigner(cache, kChain, *headers, base, kNow, allowed);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, ownerAddr);

  // Two seconds later the envelope still has 298 seconds to live, so its nonce is still held in
  // the same cache and the repeat is refused for that reason, not for its age.
  auto replay = authorizeSigner(cache, kChain, *headers, base, kNow + seconds(2), allowed);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().text(), "upload authorization nonce 424242 was already used by " +
                                       toChecksumAddress(ownerAddr));

  UploadMessage tampered = signedMsg;
  // One byte more changes the digest. The signature can still yield a key, but not the owner's, so
  // the refusal comes from the ownership rule and not from a failed recovery.
  tampered.ShardSize += 1;
  // A new cache is needed because nonce 424242 is spent in the first one, and a replay refusal
  // there could hide the ownership check.
  NonceCache fresh = NonceCache::forMiner();
  auto bad = authorizeSigner(fresh, kChain, *headers, tampered, kNow, allowed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().find("is not the owner") != std::string::npos);

  // The expiry second itself already counts as expired. The replay cache drops an entry at that
  // same instant, so there is no gap in which a forgotten nonce could still parse.
  auto expired = ParseHeaders(fields, TimePoint(seconds(signedMsg.Expiry)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "upload authorization has expired");
}

}  // namespace
}  // namespace korvel::uploadauth
