// The storage module's own solvency audit in the devnet's blocks: the end-block takes its
// baseline at height 500 and finds a wei that entered "storage" unbooked at height 1000, while
// the chain goes on.

#include <gtest/gtest.h>

#include "chain/address.h"
#include "math/int.h"
#include "testing/devnet/devnet.h"

namespace korvel::testing {
namespace {

std::vector<chain::Event> ofType(const std::vector<chain::Event>& events, std::string_view type) {
  std::vector<chain::Event> out;
  for (const auto& e : events) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

TEST(DevnetBlockAudit, TheEndBlockTakesItsBaselineAtFiveHundredAndFindsAnUnbookedWeiAtOneThousand) {
  DevnetOptions o;
  o.blockInterval = std::chrono::milliseconds(0);  // blocks come from the test alone
  auto net = Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  const int64_t start = (*net)->timeUnix();
  auto blockAt = [&](int64_t height) -> Result<BlockResult> {
    Result<BlockResult> last = fail("no block");
    while ((*net)->height() < height) {
      last = (*net)->produceBlock(start + (*net)->height() + 1);
      if (!last) return last;
    }
    return last;
  };

  auto before = blockAt(499);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_TRUE(ofType(before->endEvents, "korvel.storage.solvency_baseline_set").empty());
  auto baseline = blockAt(500);
  ASSERT_TRUE(baseline) << baseline.error().text();
  const auto set = ofType(baseline->endEvents, "korvel.storage.solvency_baseline_set");
  ASSERT_EQ(set.size(), 1u);
  ASSERT_NE(set[0].find("height"), nullptr);
  EXPECT_EQ(*set[0].find("height"), "500");

  // One wei minted straight into the module account, past the module's books.
  ASSERT_TRUE((*net)->fund(chain::moduleAddress("storage"), math::Int(1)));
  auto quiet = blockAt(999);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_TRUE(ofType(quiet->endEvents, "korvel.storage.solvency_mismatch").empty());
  auto audited = blockAt(1000);
  ASSERT_TRUE(audited) << audited.error().text();
  const auto mismatch = ofType(audited->endEvents, "korvel.storage.solvency_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  ASSERT_NE(mismatch[0].find("drift_wei"), nullptr);
  EXPECT_EQ(*mismatch[0].find("drift_wei"), "1");
  auto next = blockAt(1001);
  ASSERT_TRUE(next) << next.error().text();
}

}  // namespace
}  // namespace korvel::testing
