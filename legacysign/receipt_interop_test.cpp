// Cross-checks receipt signatures with ethers under node. Fails (never skips) when node or the
// pinned packages are missing: run ./dev setup.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "legacysign/receipt.h"
#include "legacysign/signature.h"
#include "util/hex.h"

namespace korvel::legacysign {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path ethersDir() {
  const char* root = std::getenv("KORVEL_SOURCE_DIR");
  fs::path base = (root != nullptr && *root != '\0')
                      ? fs::path(root)
                      : fs::path(__FILE__).parent_path().parent_path();
  return base / "testing" / "interop" / "ethers";
}

// One run of the ethers peer: a request per line in, an answer per line out.
Result<std::vector<json>> askEthers(const std::vector<json>& requests) {
  fs::path dir = ethersDir();
  fs::path script = dir / "ethers_check.mjs";
  if (!fs::exists(script)) return failf("ethers peer script {} is missing", script.string());
  if (!fs::exists(dir / "node_modules" / "ethers" / "package.json")) {
    return failf("ethers is not installed in {}: run ./dev setup", dir.string());
  }
  char outPath[] = "/tmp/korvel-ethers-XXXXXX";
  int fd = mkstemp(outPath);
  if (fd < 0) return fail("mkstemp failed");
  close(fd);
  std::string command = "node '" + script.string() + "' > '" + outPath + "'";
  // A peer that dies early must fail the test, not kill it.
  signal(SIGPIPE, SIG_IGN);
  FILE* peer = popen(command.c_str(), "w");
  if (peer == nullptr) return fail("cannot start node");
  for (const json& r : requests) {
    std::string line = r.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), peer);
  }
  int status = pclose(peer);
  std::ifstream in(outPath);
  std::vector<json> answers;
  for (std::string line; std::getline(in, line);) answers.push_back(json::parse(line));
  fs::remove(outPath);
  if (status != 0) return failf("node exited with status {} (is node installed?)", status);
  if (answers.size() != requests.size()) {
    return failf("ethers answered {} of {} requests", answers.size(), requests.size());
  }
  return answers;
}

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
    r.shardId = "shard <4> & \xe2\x80\xa9 \xc3\xa9";
    r.shardHash = r.sectorCommitment = std::string(64, 'd');
    r.shardSize = 1 << 20;
    r.expiresAtUnix = 1700001800;
    ASSERT_TRUE(SignReceipt(r, key));
    ASSERT_TRUE(VerifyReceipt(r));
    std::string payload = receiptPayload(r);
    requests.push_back({{"op", "recoverPersonalOfKeccak"},
                        {"payload", "0x" + hexEncode(asBytes(payload))},
                        {"sig", r.signature}});
    wantAddresses.push_back(AccountAddress(key.publicKey()));
    wantHashes.push_back("0x" + hexEncode(payloadHash(asBytes(payload))));
  }
  auto answers = askEthers(requests);
  ASSERT_TRUE(answers) << answers.error().text();
  for (size_t i = 0; i < answers->size(); ++i) {
    const json& a = (*answers)[i];
    ASSERT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(a.at("address").get<std::string>(), wantAddresses[i]);
    EXPECT_EQ(a.at("payloadHash").get<std::string>(), wantHashes[i]);
  }
}

}  // namespace
}  // namespace korvel::legacysign
