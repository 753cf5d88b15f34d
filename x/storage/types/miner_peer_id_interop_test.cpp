// Cross-checks peer ids with js-libp2p under node. Fails (never skips) when node or the pinned
// packages are missing: run ./dev setup.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "testing/node_peer/node_peer.h"
#include "util/hex.h"
#include "x/storage/types/miner_peer_id.h"

namespace korvel::storage {
namespace {

// The ids js-libp2p derives for "priv:<hex>" / "pub:<hex>" arguments, in order.
Result<std::vector<std::string>> jsPeerIds(const std::vector<std::string>& keys) {
  // A failed run comes back as an error whose text the test prints, so a missing package can be
  // told from a wrong id.
  auto output = korvel::testing::runNodeScript(
      {korvel::testing::interopDir("libp2p"), "peer_id_check.mjs", "@libp2p/peer-id"}, keys);
  if (!output) return fail(output.error());
  // The whole output must be one JSON object with an "ids" array of strings; text that does not
  // parse, or a missing "ids", throws instead of returning an error.
  auto answer = nlohmann::json::parse(*output);
  return answer.at("ids").get<std::vector<std::string>>();
}

// Each key is sent twice, as private key and as compressed public key, so the answers for key i
// sit at 2i and 2i + 1; key 3 is checked against answers 6 and 7.
TEST(PeerIdInterop, JsLibp2pDerivesTheSameIds) {
  std::vector<std::string> args;
  std::vector<Secp256k1PublicKey> keys;
  for (const char* seed : {"miner 1", "miner 2", "miner 3", "miner 4"}) {
    // Hashing a fixed label yields the same 32-byte secret on every run, so a mismatch can be
    // reproduced.
    auto key = *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
    args.push_back("priv:" + hexEncode(key.secretBytes()));
    args.push_back("pub:" + hexEncode(key.publicKey().compressed()));
    keys.push_back(key.publicKey());
  }
  auto ids = jsPeerIds(args);
  ASSERT_TRUE(ids) << ids.error().text();
  // The loop below indexes up to 2i + 1, so a short answer has to stop the test here.
  ASSERT_EQ(ids->size(), args.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto fromCompressed = PeerIDForPublicKey("0x" + hexEncode(keys[i].compressed()));
    auto fromUncompressed = PeerIDForPublicKey(hexEncode(keys[i].uncompressed()));
    ASSERT_TRUE(fromCompressed && fromUncompressed);
    EXPECT_EQ(*fromCompressed, (*ids)[2 * i]);
    EXPECT_EQ(*fromCompressed, (*ids)[2 * i + 1]);
    EXPECT_EQ(*fromUncompressed, (*ids)[2 * i]);
    EXPECT_TRUE(fromCompressed->starts_with("16Uiu2"));
  }
}

}  // namespace
}  // namespace korvel::storage
