/*
 * Fixes the rules and the exact wording of the mining status report. The first tests hand JSON
 * bodies straight to buildMiningStatusReport and compare warnings, errors or summary lines, with
 * no network involved. The last two build a Miner on a fake network and run miningStatusOnce and
 * miningStatusLoop, comparing the captured log. Full lists are compared where possible, so an
 * extra line or a changed order fails too.
 */
#include "cmd/korvel-miner/loops/status_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/fake_network/fake_network.h"
#include "util/log.h"

namespace korvel::miner {
namespace status_report_test {

namespace fs = std::filesystem;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;

// One KVL is 10^18 wei. kvl(2000) is 2 x 10^21, beyond 64 bits, hence math::Int.
math::Int kvl(int64_t whole) { return math::Int(whole) * math::Int(10).pow(18); }
std::string kvlText(int64_t whole) { return kvl(whole).toString(); }

// A floor of 1,000 KVL and no slack member, which leaves the slack at 0.
const char kStatus1000[] = R"({"params":{"min_miner_stake":"1000000000000000000000"}})";

// An active miner with 2,000 KVL. extra is pasted in before the closing brace, so it has to start
// with a comma unless it is empty.
std::string minerBody(const std::string& extra) {
  return R"({"status":"active","stake_wei":")" + kvlText(2000) + R"(","consecutive_failures":0)" +
         extra + "}";
}

// The rewards body also carries a member x that nobody asks for; the decoder looks up only the
// names it needs, so x does no harm. 1.5 x 10^18 wei prints as 1.5 KVL.
TEST(StatusReportTest, HealthyMinerLogsTheSummaryAndTheHealthyLine) {
  auto r = buildMiningStatusReport(
      minerBody(""), R"({"claimable_wei":"1500000000000000000","x":1})", kStatus1000, kvl(1000));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->eligible);
  EXPECT_FALSE(r->degraded);
  EXPECT_EQ(summaryLines(*r),
            (std::vector<std::string>{
                "mining status: status=active eligible=true stake=2,000 KVL min_stake=1,000 KVL "
                "consecutive_failures=0",
                "mining status: pending_release=0 KVL unclaimed_vesting=0 KVL claimable=1.5 KVL "
                "slashed=0 KVL last_slash_at_unix=0",
                "mining status: healthy (active, eligible, not slashed)"}));
}

// Every case runs against the 1,000 KVL floor without a rewards body. The case with 500 KVL shows
// how warnings add up: the slash, the stake below the floor and, as the gateway gives no verdict,
// the lost eligibility.
TEST(StatusReportTest, Warnings) {
  const struct {
    const char* name;
    std::string miner;
    // nullopt leaves out the comparison with the configured stake. With 2,000 KVL configured and
    // 1,500 on chain, only the case that also has a slash warns.
    std::optional<math::Int> configured;
    // Compared as a whole, so the order of the warnings counts.
    std::vector<std::string> warnings;
  } cases[] = {
      {"degraded",
       R"({"status":"degraded","stake_wei":")" + kvlText(2000) + R"("})",
       std::nullopt,
       {"miner status is \"degraded\": NOT in the earning set (storage emission paused). If it "
        "was slashed, re-register with a stake top-up once the cause is fixed."}},
      {"empty status adds none",
       R"({"status":"","stake_wei":")" + kvlText(2000) + R"("})",
       std::nullopt,
       {}},
      {"slash predating the counter",
       minerBody(R"(,"last_slash_at_unix":1700000000,"slashed_wei":" 0 ","eligible":true)"),
       std::nullopt,
       {"miner was slashed (last_slash_at_unix=1700000000); the slash predates the chain's "
        "cumulative counter, so slashed_wei=0 means unknown, not zero"}},
      {"cumulative slash",
       minerBody(R"(,"last_slash_at_unix":1700000000,"slashed_wei":"250000000000000000")"),
       std::nullopt,
       {"miner was slashed: cumulative 0.25 KVL (last_slash_at_unix=1700000000)"}},
      {"below the floor and therefore not eligible",
       R"({"status":"active","stake_wei":")" + kvlText(500) +
           R"(","last_slash_at_unix":5,"slashed_wei":"1"})",
       std::nullopt,
       {"miner was slashed: cumulative 0.000000000000000001 KVL (last_slash_at_unix=5)",
        "miner stake 500 KVL is below min_miner_stake 1,000 KVL: re-register and top up the stake "
        "before it can serve again",
        "miner is not eligible to serve (degraded below the stake floor)"}},
      {"eligible false whatever the stake",
       minerBody(R"(,"eligible":false)"),
       std::nullopt,
       {"miner is not eligible to serve (degraded below the stake floor)"}},
      {"configured stake and a slash",
       R"({"status":"active","stake_wei":")" + kvlText(1500) +
           R"(","last_slash_at_unix":5,"slashed_wei":"0","eligible":true})",
       kvl(2000),
       {"miner was slashed (last_slash_at_unix=5); the slash predates the chain's cumulative "
        "counter, so slashed_wei=0 means unknown, not zero",
        "stake is below the configured -stake: configured 2,000 KVL, on chain 1,500 KVL (the "
        "difference includes slashed collateral; slashes may also have consumed unvested rewards "
        "first)"}},
      {"configured stake without a slash",
       R"({"status":"active","stake_wei":")" + kvlText(1500) + R"("})",
       kvl(2000),
       {}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside the loop body.
    SCOPED_TRACE(c.name);
    auto r = buildMiningStatusReport(c.miner, "", kStatus1000, c.configured);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->warnings, c.warnings);
    const auto lines = summaryLines(*r);
    // Both sides are booleans: the healthy line has to be last exactly when there are no warnings,
    // and missing otherwise.
    EXPECT_EQ(lines.back() == "mining status: healthy (active, eligible, not slashed)",
              c.warnings.empty());
  }
}

TEST(StatusReportTest, EligibilityFallbackUsesTheServingFloor) {
  // Floor 1000 KVL with 10 % slack: 900 KVL serves, 899 does not (only after a slash).
  const std::string status =
      R"({"params":{"min_miner_stake":")" + kvlText(1000) + R"(","serving_stake_slack_bps":1000}})";
  // 1,000 basis points of 1,000 KVL are 100 KVL, so the bar is 900 and reaching it exactly is
  // enough. The nonzero slash time is what sends the code to this comparison; its value plays no
  // other part in the verdict.
  auto at = buildMiningStatusReport(
      R"({"status":"active","stake_wei":")" + kvlText(900) + R"(","last_slash_at_unix":3})", "",
      status, std::nullopt);
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->eligible);
  auto below = buildMiningStatusReport(
      R"({"status":"active","stake_wei":")" + kvlText(899) + R"(","last_slash_at_unix":3})", "",
      status, std::nullopt);
  // The same record with one KVL less falls on the other side of the bar.
  ASSERT_TRUE(below.has_value());
  EXPECT_FALSE(below->eligible);
  // No slash: eligible without asking.
  auto unslashed = buildMiningStatusReport(
      R"({"status":"active","stake_wei":")" + kvlText(1) + R"("})", "", status, std::nullopt);
  EXPECT_TRUE(unslashed->eligible);
  // No status read: no floor, so the fallback finds no positive serving floor.
  auto noStatus = buildMiningStatusReport(
      R"({"status":"active","stake_wei":"1","last_slash_at_unix":3})", "", "", std::nullopt);
  EXPECT_TRUE(noStatus->eligible);
  // A floor that was not read is reported as "0", not as empty text.
  EXPECT_EQ(noStatus->minStakeWei, "0");
}

// Covers where the stake is taken from, which inputs fail the report and which are passed over.
TEST(StatusReportTest, StakeSourcesAndParseFailures) {
  // stake_wei is present but blank, so the amount has to come from the stake member.
  auto older = buildMiningStatusReport(
      R"({"status":"active","stake_wei":"  ","stake":")" + kvlText(5000) + R"("})", "", "",
      std::nullopt);
  ASSERT_TRUE(older.has_value());
  EXPECT_NE(summaryLines(*older)[0].find("stake=5,000 KVL"), std::string::npos);

  // Numbers in quotes fail here, although the challenge decoder accepts them. "12.5" fails because
  // wei has no fractions, and a bad floor fails even when the miner record is fine.
  const struct {
    std::string miner;
    std::string status;
    const char* error;
  } failures[] = {
      {R"({"status":"active","consecutive_failures":"3"})", "", "parse miner status: "},
      {R"({"status":"active","last_slash_at_unix":"3"})", "", "parse miner status: "},
      {R"(["active"])", "", "parse miner status: "},
      {"not json", "", "parse miner status: "},
      {R"({"status":"active","stake_wei":"12.5"})", "",
       "parse miner stake \"12.5\": not a decimal wei string"},
      {R"({"status":"active","stake_wei":"1"})", R"({"params":{"min_miner_stake":"x"}})",
       "parse min_miner_stake \"x\": not a decimal wei string"},
  };
  for (const auto& f : failures) {
    auto r = buildMiningStatusReport(f.miner, "", f.status, std::nullopt);
    ASSERT_FALSE(r.has_value()) << f.miner;
    // Only the start is compared, because the rest can be detail from the JSON library.
    EXPECT_TRUE(r.error().text().starts_with(f.error)) << r.error().text();
  }

  // Broken rewards and status answers are passed over.
  auto tolerant =
      buildMiningStatusReport(minerBody(R"(,"slashed_wei":"oops")"), R"({"claimable_wei":5})",
                              R"({"params":[1]})", std::nullopt);
  ASSERT_TRUE(tolerant.has_value());
  // claimable_wei was the number 5 where a string is wanted, so the rewards answer is dropped.
  EXPECT_EQ(tolerant->claimableWei, "");
  // params was an array, so the defaults apply and there is no floor.
  EXPECT_EQ(tolerant->minStakeWei, "0");
  // The unreadable slash amount passes through as text and is marked only when it is formatted. It
  // adds no warning, since the record has no slash time.
  EXPECT_NE(summaryLines(*tolerant)[1].find("claimable=0 KVL slashed=oops wei (unparsable)"),
            std::string::npos)
      << summaryLines(*tolerant)[1];
}

// Owns a fresh directory and deletes it with its contents. Both tests declare it before the miner,
// so the miner is destroyed first and does not lose its directory while alive.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvel-status-XXXXXX";
    // Copies the name out of the local buffer, which ends with the constructor.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";

// Runs one full round: first a miner the gateway does not know, then one with scripted answers.
TEST(StatusReportTest, OnceReadsTheGateway) {
  FakeNetwork net;
  TempDir dir;
  auto tx = TxClient::create(net.gatewayUrl(), kKey, net.chainId(), "wei", 2'000'000);
  ASSERT_TRUE(tx.has_value());
  // The base URL ends in a slash while the request paths begin with one, so this also checks that
  // the two join correctly.
  auto m =
      Miner::create(net.gatewayUrl() + "/", std::shared_ptr<TxClient>(std::move(*tx)), dir.path());
  ASSERT_TRUE(m.has_value());
  Miner& miner = **m;
  // Below the 2,000 KVL on chain, so no warning about the configured stake is expected.
  miner.setStakeUnits(kvl(1000));

  {
    // Nothing is scripted yet, so the miner record gives 404. The error is returned and not logged
    // here, which leaves logging to the caller.
    LogCapture logs;
    auto r = miningStatusOnce(Context(), miner);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "read miner status: HTTP 404");
    EXPECT_TRUE(logs.messages().empty());
  }

  const std::string path = "/miners/" + miner.addressHex();
  // failRoute scripts any answer, here a good one with status 200.
  net.failRoute(Face::Gateway, "GET", path + "/rewards",
                HttpAnswer::json(200, R"({"claimable_wei":"2000000000000000000"})"));
  net.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(200, minerBody("")));
  LogCapture logs;
  ASSERT_TRUE(miningStatusOnce(Context(), miner).has_value());
  // min_stake is 0 KVL because the fake network's own /status answer yields no floor; the request
  // count below shows that it was still asked for.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "mining status: status=active eligible=true stake=2,000 KVL min_stake=0 KVL "
                "consecutive_failures=0",
                "mining status: pending_release=0 KVL unclaimed_vesting=0 KVL claimable=2 KVL "
                "slashed=0 KVL last_slash_at_unix=0",
                "mining status: healthy (active, eligible, not slashed)"}));
  EXPECT_EQ(net.countRequests(Face::Gateway, "GET", "/status"), 1u);
}

// The miner record is not scripted, so the tick ends in a 404. That shows both the timing and that
// a failure does not end the loop.
TEST(StatusReportTest, LoopReportsEveryIntervalAndLogsFailures) {
  FakeNetwork net;
  TempDir dir;
  auto tx = TxClient::create(net.gatewayUrl(), kKey, net.chainId(), "wei", 2'000'000);
  ASSERT_TRUE(tx.has_value());
  auto m = Miner::create(net.gatewayUrl(), std::shared_ptr<TxClient>(std::move(*tx)), dir.path());
  ASSERT_TRUE(m.has_value());
  FakeClock clock;
  std::stop_source stop;
  const Context ctx(stop.get_token());
  LogCapture logs;
  std::thread loop([&] { miningStatusLoop(ctx, **m, std::chrono::seconds(60), clock); });
  // The loop has to be asleep on the fake clock before time moves, or the advance could come
  // before it has begun to wait.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(net.countRequests(Face::Gateway, "GET", "/miners/"), 0u);  // not at the start
  clock.advance(std::chrono::seconds(60));
  // The report is made on the loop's thread, so the test waits in real time, about five seconds
  // before giving up.
  for (int i = 0; i < 500 && !logs.contains("mining status: "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One line only: a failed read logs its error and no summary.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"mining status: read miner status: HTTP 404"}));
  // Asleep again after the failure, so the loop is still alive and the stop reaches it while it
  // waits.
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  // The thread uses m, ctx and clock by reference, so it has to end before they go out of scope.
  loop.join();
}

}  // namespace
}  // namespace korvel::miner
