// Cross-checks receipt signatures with ethers under node. Fails (never skips) when node or the
// pinned packages are missing: run ./dev setup.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "legacysign/receipt.h"
#include "legacysign/signature.h"
#include "testing/node_peer/node_peer.h"
#include "util/hex.h"

namespace korvel::legacysign {
namespace {

using korvel::testing::askEthers;
using nlohmann::json;

// Signs three receipts here, has ethers recover the signer from each payload and signature, and
// compares the address and hash it reports with the local ones.
TEST(ReceiptInterop, EthersRecoversTheMinerFromThePayloadAndSignature) {
  std::vector<json> requests;
  std::vector<std::string> wantAddresses;
  std::vector<std::string> wantHashes;
  for (const char* seed : {"miner one", "miner two", "miner three"}) {
    auto key = *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
    MinerReceipt r;
    r.minerAddress = "0x" + hexEncode(ethAddress(key.publicKey()));
    r.minerPublicKey = "0x" + hexEncode(key.publicKey().compressed());
    r.user = "korvel1owner";
    r.intentId = std::string("intent-") + seed;
    r.fileRoot = std::string(64, 'f');
    r.segmentId = 2;
    r.segmentRoot = std::string(64, 'e');
    r.shardIndex = 4;
    // Angle brackets, an ampersand and non-ASCII bytes are where JSON writers tend to differ, so
    // the payload covers more than plain text.
    r.shardId = "shard <4> & \xe2\x80\xa9 \xc3\xa9";
    r.shardHash = r.sectorCommitment = std::string(64, 'd');
    r.shardSize = 1 << 20;
    r.expiresAtUnix = 1700001800;
    ASSERT_TRUE(SignReceipt(r, key));
    // A local check first, so that a later mismatch points to a difference between the two
    // implementations.
    ASSERT_TRUE(VerifyReceipt(r));
    std::string payload = receiptPayload(r);
    // The payload travels as hex, so its bytes reach node without being escaped or re-encoded.
    requests.push_back({{"op", "recoverPersonalOfKeccak"},
                        {"payload", "0x" + hexEncode(asBytes(payload))},
                        {"sig", r.signature}});
    // ethers reports addresses in checksum form and the comparison is by text, so the lower-case
    // form in the receipt would not match.
    wantAddresses.push_back(AccountAddress(key.publicKey()));
    wantHashes.push_back("0x" + hexEncode(payloadHash(asBytes(payload))));
  }
  auto answers = askEthers(requests);
  ASSERT_TRUE(answers) << answers.error().text();
  for (size_t i = 0; i < answers->size(); ++i) {
    const json& a = (*answers)[i];
    // Comes before the lookups because at() throws when a key is absent.
    ASSERT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(a.at("address").get<std::string>(), wantAddresses[i]);
    // Comparing the hash as well separates a hashing difference from one in signature recovery.
    EXPECT_EQ(a.at("payloadHash").get<std::string>(), wantHashes[i]);
  }
}

}  // namespace
}  // namespace korvel::legacysign
