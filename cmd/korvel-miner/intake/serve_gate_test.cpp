/*
 * Runs the gate against a fake gateway and a clock the tests move by hand. The fixture builds a
 * Miner on both, answer sets the one reply that intent reads get, and reads counts those requests.
 * Checking the count beside the decision tells a cached answer from a fetched one.
 */
#include "cmd/korvel-miner/intake/serve_gate.h"

#include <gtest/gtest.h>

#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/store/shard_store_testdir.h"
#include "testing/fake_network/fake_network.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

using testing::Face;
using testing::FakeNetwork;
using testing::HttpAnswer;

constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";

class ServeGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tx = TxClient::create(net.gatewayUrl(), kKey, net.chainId(), "wei", 2'000'000);
    ASSERT_TRUE(tx);
    auto m = Miner::create(net.gatewayUrl(), std::shared_ptr<TxClient>(std::move(*tx)), dir.path(),
                           clock);
    ASSERT_TRUE(m);
    miner = std::move(*m);
  }
  void answer(int status, nlohmann::json body) {
    // Earlier replies are cleared first so that the newest one is in force; the route is a prefix
    // and covers whatever id follows.
    net.clearRouteFaults();
    net.failRoute(Face::Gateway, "GET", "/intents/", HttpAnswer::json(status, body.dump()));
  }
  size_t reads() const { return net.countRequests(Face::Gateway, "GET", "/intents/"); }

  FakeNetwork net;
  FakeClock clock;
  testdir::TempDir dir;
  // Declared last, so it is destroyed before the network, clock and directory it was created with.
  std::unique_ptr<Miner> miner;
};

// Each case has its own id, or the first cached decision would answer for the rest. The empty id
// at the end adds no read, which keeps the count equal to the number of cases.
TEST_F(ServeGateTest, StatusAndAccessReasonDecide) {
  ServeGate gate(*miner);
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {{{"storage_status", "active"}}, true},
      {{{"storage_status", "expired"}}, false},
      {{{"storage_status", "deleted"}}, false},
      {{{"storage_status", "terminating"}}, false},
      {{{"storage_status", "active"}, {"access_reason", "frozen"}}, false},
  };
  int i = 0;
  for (const auto& [body, want] : cases) {
    answer(200, body);
    EXPECT_EQ(gate.servableIntent(Context(), "intent-" + std::to_string(i++)), want) << body.dump();
  }
  EXPECT_TRUE(gate.servableIntent(Context(), ""));
  EXPECT_EQ(reads(), cases.size());
}

TEST_F(ServeGateTest, CachesFiveSecondsAndGraceThirty) {
  ServeGate gate(*miner);
  answer(200, {{"storage_status", "active"}});
  EXPECT_TRUE(gate.servableIntent(Context(), "a/b?c"));
  EXPECT_TRUE(gate.servableIntent(Context(), "a/b?c"));
  EXPECT_EQ(reads(), 1u);
  // The id travels as one escaped path segment.
  EXPECT_EQ(net.requests(Face::Gateway).back().target, "/intents/a%2Fb%3Fc");

  answer(503, {{"error", "down"}});
  // The record was verified at 0 s. At 10 s the entry is stale for kFresh but within kGrace, so
  // the gateway is asked, fails, and the old yes holds.
  clock.advance(std::chrono::seconds(10));
  LogCapture log;
  EXPECT_TRUE(gate.servableIntent(Context(), "a/b?c"));
  EXPECT_TRUE(log.contains(
      "serve gate: intent a/b?c unreadable (503, <nil>); using the last verified decision"));
  EXPECT_EQ(reads(), 2u);
  // The fallback counts as a fresh check: no gateway read for the next 5 seconds.
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(gate.servableIntent(Context(), "a/b?c"));
  EXPECT_EQ(reads(), 2u);
  // Now at 31 s: the last check was at 10 s, so the gateway is asked again, and 31 s since the
  // verified read is past the grace.
  clock.advance(std::chrono::seconds(19));
  EXPECT_FALSE(gate.servableIntent(Context(), "a/b?c"));
  EXPECT_TRUE(log.contains("; refusing"));
  EXPECT_EQ(reads(), 3u);
  // The refusal is cached too.
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(gate.servableIntent(Context(), "a/b?c"));
  EXPECT_EQ(reads(), 3u);
}

// The decision a GET may take on the I/O thread: only one the gate would give without a read.
TEST_F(ServeGateTest, AFreshDecisionIsOnlyACachedOne) {
  ServeGate gate(*miner);
  EXPECT_EQ(gate.freshDecision(""), std::optional<bool>(true));
  EXPECT_EQ(gate.freshDecision("i"), std::nullopt);
  answer(200, {{"storage_status", "deleted"}});
  EXPECT_FALSE(gate.servableIntent(Context(), "i"));
  EXPECT_EQ(gate.freshDecision("i"), std::optional<bool>(false));
  // Exactly 5 s is already too old. The read count stays at 1 because freshDecision does not ask
  // the gateway.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(gate.freshDecision("i"), std::nullopt);
  EXPECT_EQ(reads(), 1u);
}

// Only a servable decision outlives an outage: a refusal the gateway gave stays a refusal.
TEST_F(ServeGateTest, ARefusalGetsNoGrace) {
  ServeGate gate(*miner);
  answer(200, {{"storage_status", "expired"}});
  EXPECT_FALSE(gate.servableIntent(Context(), "i"));
  answer(503, {{"error", "down"}});
  // 6 s makes the entry stale but is well inside 30 s, so only the stored refusal can explain the
  // result.
  clock.advance(std::chrono::seconds(6));
  LogCapture log;
  EXPECT_FALSE(gate.servableIntent(Context(), "i"));
  EXPECT_TRUE(log.contains("serve gate: intent i unreadable (503, <nil>); refusing"));
  EXPECT_EQ(reads(), 2u);
}

TEST_F(ServeGateTest, CacheStaysWithinItsBound) {
  ServeGate gate(*miner, 4);
  answer(200, {{"storage_status", "active"}});
  for (int i = 0; i < 20; ++i) {
    // All 20 checks fall within 200 ms, so none is past the grace period and each id after the
    // fourth pushes out the oldest entry. The steps give every entry its own check time.
    clock.advance(std::chrono::milliseconds(10));
    gate.servableIntent(Context(), "intent-" + std::to_string(i));
  }
  EXPECT_EQ(gate.size(), 4u);
}

}  // namespace
}  // namespace korvel::miner
