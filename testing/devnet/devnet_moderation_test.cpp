// The moderation module on the devnet: its genesis names the committee wallet of the multisig
// genesis and the operators, and both come back out of the export.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "korvel/moderation/v1/query.pb.h"
#include "testing/devnet/devnet.h"

namespace korvel::testing {
namespace {

// A 20-byte address filled with one value; no key is needed, since these accounts sign nothing
// here.
std::string bech(uint8_t fill) { return chain::accAddressToBech32(Bytes(20, fill)); }

TEST(DevnetModeration, CommitteeAndOperatorsFromGenesisAndBackOut) {
  DevnetOptions o;
  o.blockInterval = std::chrono::milliseconds(0);
  // Three members, above the committee's fixed threshold of 2. The wallet's address is not chosen
  // here, so the test asks the devnet for it and compares the other places against that.
  o.committeeMembers = {bech(0x11), bech(0x12), bech(0x13)};
  o.moderationOperators = {bech(0x0f)};
  auto net = Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  const std::string committee = (*net)->committeeAddress();
  ASSERT_FALSE(committee.empty());

  auto params = (*net)->query<::korvel::moderation::v1::QueryParamsResponse>(
      "/korvel.moderation.v1.Query/Params", ::korvel::moderation::v1::QueryParamsRequest{});
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(params->params().committee(), committee);
  ASSERT_EQ(params->params().operators_size(), 1);
  EXPECT_EQ(params->params().operators(0).address(), bech(0x0f));
  // A block runs between the genesis and the export, so the export shows committed chain state and
  // not just the genesis handed back.
  ASSERT_TRUE((*net)->produceBlock());

  auto exported = (*net)->exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();
  const auto doc = nlohmann::json::parse(*exported);
  // The export is keyed by module name, and the moderation module's part stands under "korvel".
  EXPECT_EQ(doc["korvel"]["params"]["committee"], committee);
  EXPECT_EQ(doc["korvel"]["params"]["operators"][0]["address"], bech(0x0f));
  EXPECT_EQ(doc["multisig"]["wallets"][0]["address"], committee);
  EXPECT_EQ(doc["multisig"]["wallets"][0]["members"].size(), 3u);
}

// Without committee members the moderation parameters still exist: the committee is an empty
// string, while the report stake has its default.
TEST(DevnetModeration, NoCommitteeByDefault) {
  DevnetOptions o;
  o.blockInterval = std::chrono::milliseconds(0);
  auto net = Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  auto params = (*net)->query<::korvel::moderation::v1::QueryParamsResponse>(
      "/korvel.moderation.v1.Query/Params", ::korvel::moderation::v1::QueryParamsRequest{});
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(params->params().committee(), "");
  EXPECT_EQ(params->params().report_stake(), "10000000000000000000000");
}

}  // namespace
}  // namespace korvel::testing
