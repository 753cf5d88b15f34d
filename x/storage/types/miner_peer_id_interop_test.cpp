// Cross-checks peer ids with js-libp2p under node. Fails (never skips) when node or the pinned
// packages are missing: run ./dev setup.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "util/hex.h"
#include "x/storage/types/miner_peer_id.h"

namespace korvel::storage {
namespace {

namespace fs = std::filesystem;

fs::path libp2pDir() {
  const char* root = std::getenv("KORVEL_SOURCE_DIR");
  fs::path base = (root != nullptr && *root != '\0')
                      ? fs::path(root)
                      : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  return base / "testing" / "interop" / "libp2p";
}

// The ids js-libp2p derives for "priv:<hex>" / "pub:<hex>" arguments, in order.
Result<std::vector<std::string>> jsPeerIds(const std::vector<std::string>& keys) {
  fs::path dir = libp2pDir();
  fs::path script = dir / "peer_id_check.mjs";
  if (!fs::exists(script)) return failf("peer id script {} is missing", script.string());
  if (!fs::exists(dir / "node_modules" / "@libp2p" / "peer-id" / "package.json")) {
    return failf("js-libp2p is not installed in {}: run ./dev setup", dir.string());
  }
  std::string command = "node '" + script.string() + "'";
  for (const std::string& k : keys) command += " " + k;  // hex only: nothing to quote
  FILE* peer = popen(command.c_str(), "r");
  if (peer == nullptr) return fail("cannot start node");
  std::string output;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, peer)) > 0;) output.append(buf, n);
  int status = pclose(peer);
  if (status != 0) return failf("node exited with status {}: {}", status, output);
  auto answer = nlohmann::json::parse(output);
  return answer.at("ids").get<std::vector<std::string>>();
}

TEST(PeerIdInterop, JsLibp2pDerivesTheSameIds) {
  std::vector<std::string> args;
  std::vector<Secp256k1PublicKey> keys;
  for (const char* seed : {"miner 1", "miner 2", "miner 3", "miner 4"}) {
    auto key = *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
    args.push_back("priv:" + hexEncode(key.secretBytes()));
    args.push_back("pub:" + hexEncode(key.publicKey().compressed()));
    keys.push_back(key.publicKey());
  }
  auto ids = jsPeerIds(args);
  ASSERT_TRUE(ids) << ids.error().text();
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
