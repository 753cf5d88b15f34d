// The receipt an upload answers, checked with ethers under node: its signature must recover to
// the miner's address. Fails (never skips) when node or the pinned packages are missing.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/korvel-miner/upload_test_fixture.h"
#include "legacysign/receipt.h"

namespace korvel::miner {
namespace {

using uploadtest::Fixture;
using uploadtest::request;
using uploadtest::shardBytes;

namespace fs = std::filesystem;

// Sends one JSON request to the ethers script under node and returns the JSON it answers. A popen
// stream opened for writing carries data one way, so the answer comes back through a temporary
// file that the shell redirects stdout into. Failures to set up or run node become errors, which
// the caller asserts on.
Result<nlohmann::json> askEthers(const nlohmann::json& req) {
  const char* root = std::getenv("KORVEL_SOURCE_DIR");
  // An empty variable counts as unset. The fallback climbs three levels from this source path: the
  // file's folder, then cmd, then the source root.
  const fs::path base = root != nullptr && *root != '\0'
                            ? fs::path(root)
                            : fs::path(__FILE__).parent_path().parent_path().parent_path();
  const fs::path dir = base / "testing" / "interop" / "ethers";
  if (!fs::exists(dir / "node_modules" / "ethers" / "package.json")) {
    return failf("ethers is not installed in {}: run ./dev setup", dir.string());
  }
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char out[] = "/tmp/korvel-ethers-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return fail("mkstemp failed");
  // The name is all that is needed from here on; the shell opens the file again for the
  // redirection.
  close(fd);
  // If node dies before reading its input, the write below would raise SIGPIPE and end the whole
  // test process. Ignored, the failure shows in the status from pclose instead.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string cmd = "node '" + (dir / "ethers_check.mjs").string() + "' > '" + out + "'";
  FILE* peer = popen(cmd.c_str(), "w");
  if (peer == nullptr) return fail("cannot start node");
  const std::string line = req.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), peer);
  // Closing the pipe ends node's input, and the call waits for node to exit, so the answer file is
  // complete before it is read. The value is a wait status, not a plain exit code.
  const int status = pclose(peer);
  std::ifstream in(out);
  std::string answer;
  std::getline(in, answer);
  fs::remove(out);
  if (status != 0 || answer.empty()) return failf("node exited with status {}", status);
  return nlohmann::json::parse(answer);
}

class UploadReceiptInterop : public Fixture {};

TEST_F(UploadReceiptInterop, EthersRecoversTheMinerFromTheAnsweredReceipt) {
  // 8193 bytes, one more than two runs of 4096, so the size is not a multiple of 4096.
  const Bytes data = shardBytes(4096 * 2 + 1);
  net.setIntent(chainIntent(data));
  const auto reply = request(port(), "POST", "/upload", document(data, envelope(data, 1)).dump());
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto j = reply.json();
  // The receipt is rebuilt from the reply's own fields, so the payload below covers what a client
  // would see. The signature is not part of it and goes to ethers separately. The two fields read
  // with a default may be absent and then count as empty.
  legacysign::MinerReceipt r;
  r.version = j["version"];
  r.minerAddress = j["miner_address"];
  r.minerPublicKey = j["miner_public_key"];
  r.user = j["user"];
  r.intentId = j["intent_id"];
  r.fileRoot = j["file_root"];
  r.segmentId = j["segment_id"];
  r.segmentRoot = j["segment_root"];
  r.shardIndex = j["shard_index"];
  r.shardId = j["shard_id"];
  r.shardHash = j["shard_hash"];
  r.shardCid = j.value("shard_cid", "");
  r.shardSize = j["shard_size"];
  r.sectorCommitment = j["sector_commitment"];
  r.minerSeal = j.value("miner_seal", "");
  r.expiresAtUnix = j["expires_at_unix"];
  // Ties the receipt to the uploaded bytes; a good signature alone would not show which data it
  // covers.
  EXPECT_EQ(r.sectorCommitment, storage::ShardHash(data));
  const std::string payload = legacysign::receiptPayload(r);
  auto answer = askEthers({{"op", "recoverPersonalOfKeccak"},
                           {"payload", "0x" + hexEncode(asBytes(payload))},
                           {"sig", j["signature"]}});
  ASSERT_TRUE(answer) << answer.error().text();
  // Checked before the address is read, because at() throws when the key is missing.
  ASSERT_FALSE(answer->contains("error")) << answer->dump();
  std::string got = answer->at("address");
  // Ethers returns the mixed-case checksum form, so the letters are lowered before the text
  // comparison.
  for (char& c : got) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(got, miner->addressHex());
}

}  // namespace
}  // namespace korvel::miner
