// The receipt an upload answers, checked with ethers under node: its signature must recover to
// the miner's address. Fails (never skips) when node or the pinned packages are missing.

#include <gtest/gtest.h>

#include "cmd/korvel-miner/intake/ethers_check.h"
#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "legacysign/receipt.h"

namespace korvel::miner {
namespace {

using uploadtest::Fixture;
using uploadtest::request;
using uploadtest::shardBytes;

class UploadReceiptInterop : public Fixture {};

TEST_F(UploadReceiptInterop, EthersRecoversTheMinerFromTheAnsweredReceipt) {
  const Bytes data = shardBytes(4096 * 2 + 1);
  net.setIntent(chainIntent(data));
  const auto reply = request(port(), "POST", "/upload", document(data, envelope(data, 1)).dump());
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto j = reply.json();
  const legacysign::MinerReceipt r = uploadtest::receiptFrom(j);
  EXPECT_EQ(r.sectorCommitment, storage::ShardHash(data));
  const std::string payload = legacysign::receiptPayload(r);
  auto answer = askEthers({{"op", "recoverPersonalOfKeccak"},
                           {"payload", "0x" + hexEncode(asBytes(payload))},
                           {"sig", j["signature"]}});
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_FALSE(answer->contains("error")) << answer->dump();
  std::string got = answer->at("address");
  for (char& c : got) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(got, miner->addressHex());
}

}  // namespace
}  // namespace korvel::miner
