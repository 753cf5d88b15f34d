// Envelopes signed by ethers verify here, and ours verify there. Runs the pinned ethers peer
// under node; fails (never skips) when it is missing: run ./dev setup.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keccak.h"
#include "uploadauth/authorize.h"
#include "uploadauth/envelope.h"
#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "util/hex.h"

extern char** environ;

namespace korvel::uploadauth {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

fs::path peerDir() {
  const char* root = std::getenv("KORVEL_SOURCE_DIR");
  fs::path base = (root != nullptr && *root != '\0')
                      ? fs::path(root)
                      : fs::path(__FILE__).parent_path().parent_path();
  return base / "testing" / "interop" / "ethers";
}

// One run of the ethers peer with every request; its answers in order.
Result<std::vector<json>> askEthers(const std::vector<json>& requests) {
  const fs::path dir = peerDir();
  const fs::path script = dir / "ethers_check.mjs";
  if (!fs::exists(script)) return failf("ethers peer script {} is missing", script.string());
  if (!fs::exists(dir / "node_modules" / "ethers" / "package.json")) {
    return failf("ethers is not installed in {}: run ./dev setup", dir.string());
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return fail("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string scriptArg = script.string();
  std::string node = "node";
  char* argv[] = {node.data(), scriptArg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return failf("cannot start node: {}", std::strerror(rc));
  }
  signal(SIGPIPE, SIG_IGN);  // a peer that dies early fails the test instead of killing it
  std::thread writer([fd = in[1], &requests] {
    for (const auto& r : requests) {
      const std::string line = r.dump() + "\n";
      for (size_t off = 0; off < line.size();) {
        const ssize_t n = write(fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          close(fd);
          return;
        }
        off += static_cast<size_t>(n);
      }
    }
    close(fd);
  });
  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  writer.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failf("node exited with status {}", status);
  }
  std::vector<json> answers;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    answers.push_back(json::parse(output.substr(start, end - start)));
    start = end + 1;
  }
  if (answers.size() != requests.size()) {
    return failf("ethers answered {} of {} requests", answers.size(), requests.size());
  }
  return answers;
}

constexpr uint64_t kChain = 262144;
constexpr int64_t kT = 1'704'067'200;
const TimePoint kNow = TimePoint(seconds(kT));

Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}

// The Upload typed data as a wallet is handed it.
json typedDocument(uint64_t chainId, const UploadMessage& m) {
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
  const std::vector<UploadMessage> messages = {message(1), message(~uint64_t{0}, 1),
                                               message(0, ~uint64_t{0})};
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
    EXPECT_EQ(digest["domainSeparator"], "0x" + hexEncode(DomainSeparator(kChain)));
    EXPECT_EQ(recovered["address"], toChecksumAddress(ethAddress(owner.publicKey())));
  }
}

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
  EXPECT_GE(headers->Signature[64], 27);  // ethers writes v as 27/28

  auto allowed = [&](const EthAddress& s) -> Result<void> {
    if (s == ownerAddr) return {};
    return failf("signer {} is not the owner of intent x or its Agent Key", toChecksumAddress(s));
  };
  NonceCache cache = NonceCache::forMiner();
  UploadMessage base = signedMsg;
  auto ok = authorizeSigner(cache, kChain, *headers, base, kNow, allowed);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, ownerAddr);

  auto replay = authorizeSigner(cache, kChain, *headers, base, kNow + seconds(2), allowed);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().text(), "upload authorization nonce 424242 was already used by " +
                                       toChecksumAddress(ownerAddr));

  UploadMessage tampered = signedMsg;
  tampered.ShardSize += 1;
  NonceCache fresh = NonceCache::forMiner();
  auto bad = authorizeSigner(fresh, kChain, *headers, tampered, kNow, allowed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().find("is not the owner") != std::string::npos);

  auto expired = ParseHeaders(fields, TimePoint(seconds(signedMsg.Expiry)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "upload authorization has expired");
}

}  // namespace
}  // namespace korvel::uploadauth
