/*
 * Checks the claim rules twice: first as plain arithmetic on amounts, then end to end with a miner
 * that talks to a fake network. The end-to-end tests set the rewards and the balance on the
 * network, or script the gateway's answer, run one check, and compare the log lines and the claim
 * messages broadcast. The last tests run the loop itself, once disabled and once on a second
 * thread driven by the fake clock. The expected amounts share one gas price, so the same fee and
 * buffer figures come back throughout.
 */
#include "cmd/korvel-miner/loops/auto_claim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "util/log.h"

namespace korvel::miner {
namespace auto_claim_test {

namespace fs = std::filesystem;
using korvel::testing::BroadcastScript;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using namespace std::chrono_literals;

constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";

math::Int wei(const char* decimal) { return math::Int::fromString(decimal).value(); }
// Tenths of a KVL.
math::Int kvl10(int64_t tenths) { return math::Int(tenths) * math::Int(10).pow(17); }

// A minimum of 1 KVL, a buffer of 20 proof fees and 500,000 gas for a claim. Tests that need
// something else change one field of their copy.
ClaimSettings defaults() {
  return ClaimSettings{true, 5min, wei("1000000000000000000"), 20, 500'000};
}

// At this price a proof costs 2,000,000 × 47,619,047,620 = 95,238,095,240,000,000 wei. Twenty of
// them make the target of 1,904,761,904,800,000,000 wei, and a claim at 500,000 gas costs a
// quarter of a proof.
TEST(AutoClaimRulesTest, DerivedAmounts) {
  const uint64_t price = 47'619'047'620;
  const math::Int proof = proofTxFeeWei(2'000'000, price);
  EXPECT_EQ(proof, wei("95238095240000000"));
  EXPECT_EQ(claimTargetWei(defaults(), proof), wei("1904761904800000000"));
  EXPECT_EQ(claimFeeWei(500'000, price), wei("23809523810000000"));
  EXPECT_EQ(proofTxFeeWei(0, price), math::Int(0));
  EXPECT_EQ(claimFeeWei(500'000, 0), math::Int(0));
  ClaimSettings noBuffer = defaults();
  noBuffer.gasBuffer = 0;
  // The target falls to 0 from either side: no buffer with a real fee here, a real buffer with no
  // fee in the next line.
  EXPECT_EQ(claimTargetWei(noBuffer, proof), math::Int(0));
  EXPECT_EQ(claimTargetWei(defaults(), math::Int(0)), math::Int(0));
}

TEST(AutoClaimRulesTest, ShouldClaimNow) {
  // Twenty proof fees, as worked out in DerivedAmounts; in the log format it reads 1.9047619048
  // KVL.
  const math::Int target = wei("1904761904800000000");
  const struct {
    math::Int claimable, cash, target;
    bool want;
    const char* reason;
  } cases[] = {
      {kvl10(5), kvl10(10), target, false, "claimable 0.5 KVL below -claim-min 1 KVL"},
      {kvl10(30), kvl10(10), target, true, "cash below buffer and claimable above minimum"},
      {kvl10(30), kvl10(50), target, false, "cash 5 KVL at/above buffer 1.9047619048 KVL"},
      {kvl10(30), target, target, false, "cash 1.9047619048 KVL at/above buffer 1.9047619048 KVL"},
      {kvl10(10), kvl10(500), math::Int(0), true, "cash below buffer and claimable above minimum"},
  };
  // The minimum is 1 KVL in every case. The fourth case has cash equal to the target and must
  // skip; the fifth has claimable equal to the minimum and no target, and must claim although 50
  // KVL of cash is at hand.
  for (const auto& c : cases) {
    const auto d = shouldClaimNow(c.claimable, c.cash, kvl10(10), c.target);
    EXPECT_EQ(d.claim, c.want) << c.reason;
    EXPECT_EQ(d.reason, c.reason);
  }
}

// The miner here has no chain node, so both amounts come from the gateway's rewards and account
// routes. That is what lets a test change them through the fake network or by scripting a route.
class AutoClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-claim-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 2'000'000);
    ASSERT_TRUE(tx.has_value());
    std::shared_ptr<TxClient> shared(std::move(*tx));
    // 1 KVL lies between the claim fee of about 0.024 KVL and the target of about 1.905 KVL, so by
    // default only the claimable amount decides whether a claim goes out.
    net_.addAccount(shared->address(), 3, 0, kvl10(10));
    auto m = Miner::create(net_.gatewayUrl(), shared, dir_, clock_);
    ASSERT_TRUE(m.has_value());
    miner_ = std::move(*m);
    storage::v1::Miner rec;
    rec.set_miner_address(miner_->address());
    rec.set_status("active");
    net_.setMiner(rec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the miner's rewards record; the amount travels as decimal text, the form the gateway
  // reader expects.
  void claimable(const math::Int& amount) {
    storage::v1::MiningRewards r;
    r.set_miner_address(miner_->address());
    r.set_claimable(amount.toString());
    net_.setRewards(r);
  }
  // One signer per claim message found in the broadcasts, whatever their result code, so an entry
  // shows that a claim was sent and not that it was accepted.
  std::vector<std::string> claimsSent() const {
    std::vector<std::string> signers;
    for (const auto& b : net_.broadcasts()) {
      for (const auto& any : b.body.messages()) {
        storage::v1::MsgClaimMiningRewards m;
        if (any.type_url() == "/korvel.storage.v1.MsgClaimMiningRewards" &&
            m.ParseFromString(any.value())) {
          signers.push_back(m.signer());
        }
      }
    }
    return signers;
  }
  // Matches the start of a line because some lines end in text a test cannot know beforehand, such
  // as a transaction hash.
  bool logged(const LogCapture& logs, std::string_view prefix) const {
    for (const auto& l : logs.messages()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  FakeNetwork net_;
  FakeClock clock_;
  std::string dir_;
  std::unique_ptr<Miner> miner_;
};

TEST_F(AutoClaimTest, ClaimsWhenCashIsBelowTheBuffer) {
  claimable(kvl10(30));
  LogCapture logs;
  autoClaimOnce(Context(), *miner_, defaults());
  // Comparing the whole list proves two things at once: exactly one claim went out, and the miner
  // signed it.
  ASSERT_EQ(claimsSent(), std::vector<std::string>{miner_->address()});
  const auto b = net_.broadcasts().back();
  EXPECT_EQ(b.authInfo.fee().gas_limit(), 500'000u);
  EXPECT_FALSE(b.authInfo.fee().amount().empty()) << "paid";
  EXPECT_TRUE(logged(logs,
                     "auto-claim: claimable=3 KVL cash=1 KVL proof_tx_fee=0.09523809524 KVL "
                     "target_cash=1.9047619048 KVL min_claim=1 KVL"));
  EXPECT_TRUE(logged(logs, "auto-claim: claim submitted tx="));
  // The hash sits in the middle of the line, so the text after it is checked apart from the
  // prefix.
  EXPECT_TRUE(logs.contains("claimable_was=3 KVL claim_gas=500000"));
  // The fake moved the rewards into the balance.
  EXPECT_EQ(net_.account(miner_->address())->balance, kvl10(40));
  // The balance above is exactly 1 + 3 = 4 KVL, so the fake credits the rewards in full and does
  // not take the claim fee off.
  EXPECT_EQ(net_.rewards(miner_->address())->claimable(), "0");
}

// Each case is stopped at a different point: by the minimum, by the buffer, by the claim fee, or
// not at all. In the third, 0.01 KVL is below the buffer, so a claim is due, but it does not cover
// the fee of 0.02380952381 KVL.
TEST_F(AutoClaimTest, SkipsAndWaits) {
  const struct {
    const char* name;
    math::Int claimable, cash;
    uint64_t buffer;
    const char* wantLog;
    bool sent;
  } cases[] = {
      {"below minimum", kvl10(5), kvl10(10), 20,
       "auto-claim: skip (claimable 0.5 KVL below -claim-min 1 KVL)", false},
      {"cash above buffer", kvl10(30), kvl10(50), 20,
       "auto-claim: skip (cash 5 KVL at/above buffer 1.9047619048 KVL)", false},
      {"cash cannot pay the claim", kvl10(30), wei("10000000000000000"), 20,
       "WARNING: auto-claim: liquid balance 0.01 KVL cannot pay claim gas fee 0.02380952381 KVL "
       "(claimable 3 KVL); waiting for a top-up",
       false},
      {"no buffer claims whatever the cash", kvl10(30), kvl10(500), 0,
       "auto-claim: claim submitted tx=", true},
  };
  for (const auto& c : cases) {
    claimable(c.claimable);
    // Rewards and balance are both set anew for each case, and claims are counted against the
    // number before it, so the cases do not depend on their order.
    net_.setBalance(miner_->address(), c.cash);
    const size_t before = claimsSent().size();
    ClaimSettings s = defaults();
    s.gasBuffer = c.buffer;
    LogCapture logs;
    autoClaimOnce(Context(), *miner_, s);
    EXPECT_TRUE(logged(logs, c.wantLog)) << c.name;
    EXPECT_EQ(claimsSent().size(), before + (c.sent ? 1 : 0)) << c.name;
  }
}

// Each member is read as a decimal wei text: the text forms the amount parser takes, an empty,
// absent or null member as 0, and a member of any other kind (or an answer that is no object)
// as a decoding failure of the read, never as 0.
TEST_F(AutoClaimTest, GatewayAmountForms) {
  const std::string rewards = "/miners/" + miner_->addressHex() + "/rewards";
  const std::string account = "/accounts/" + miner_->addressHex();
  // What the check logs after reading claimable c and cash k (1 KVL unless the case sets it).
  auto read = [](const char* c, const char* k) {
    return fmt::format("auto-claim: claimable={} cash={} proof_tx_fee=", c, k);
  };
  auto claimableFails = [&](const std::string& why) {
    return "WARNING: auto-claim: read claimable: " + why + " (proving continues)";
  };
  auto balanceFails = [&](const std::string& why) {
    return "WARNING: auto-claim: read liquid balance: " + why + " (proving continues)";
  };
  // Amounts are in wei, so small ones show every decimal: 0x10 and 0o20 are both 16 wei, or
  // 0.000000000000000016 KVL, and 1_000 is 10^-15 KVL. In the raw strings \n is a JSON escape and
  // becomes a real line feed only when the answer is parsed. For text that is not JSON, only the
  // start of the message is compared, since the rest is the parser's own wording.
  const struct {
    const char* name;
    std::string prefix;
    HttpAnswer answer;
    std::string wantLog;
  } cases[] = {
      {"empty claimable counts as 0", rewards, HttpAnswer::json(200, R"({"claimable_wei":""})"),
       "auto-claim: skip (claimable 0 KVL below -claim-min 1 KVL)"},
      {"absent claimable counts as 0", rewards,
       HttpAnswer::json(200, R"({"total_earned_wei":"7"})"), read("0 KVL", "1 KVL")},
      {"null claimable counts as 0", rewards, HttpAnswer::json(200, R"({"claimable_wei":null})"),
       read("0 KVL", "1 KVL")},
      {"null answer counts as 0", rewards, HttpAnswer::json(200, "null"), read("0 KVL", "1 KVL")},
      {"blanks around decimal", rewards,
       HttpAnswer::json(200, R"({"claimable_wei":" 500000000000000000\n"})"),
       read("0.5 KVL", "1 KVL")},
      {"hex", rewards, HttpAnswer::json(200, R"({"claimable_wei":"0x10"})"),
       read("0.000000000000000016 KVL", "1 KVL")},
      {"underscores", rewards, HttpAnswer::json(200, R"({"claimable_wei":"1_000"})"),
       read("0.000000000000001 KVL", "1 KVL")},
      {"fraction", rewards, HttpAnswer::json(200, R"({"claimable_wei":"1.5"})"),
       claimableFails("claimable_wei \"1.5\" is not a decimal wei string")},
      {"claimable as a number", rewards,
       HttpAnswer::json(200, R"({"claimable_wei":3000000000000000000})"),
       claimableFails("GET " + rewards +
                      ": claimable_wei: want a string, got 3000000000000000000")},
      {"claimable as a fraction number", rewards, HttpAnswer::json(200, R"({"claimable_wei":1.5})"),
       claimableFails("GET " + rewards + ": claimable_wei: want a string, got 1.5")},
      {"claimable as a boolean", rewards, HttpAnswer::json(200, R"({"claimable_wei":false})"),
       claimableFails("GET " + rewards + ": claimable_wei: want a string, got false")},
      {"claimable as a list", rewards, HttpAnswer::json(200, R"({"claimable_wei":["5"]})"),
       claimableFails("GET " + rewards + R"(: claimable_wei: want a string, got ["5"])")},
      {"claimable as an object", rewards, HttpAnswer::json(200, R"({"claimable_wei":{"wei":"5"}})"),
       claimableFails("GET " + rewards + R"(: claimable_wei: want a string, got {"wei":"5"})")},
      {"rewards answer is a list", rewards, HttpAnswer::json(200, R"([{"claimable_wei":"5"}])"),
       claimableFails("GET " + rewards + ": answer is not a JSON object")},
      {"rewards answer is a text", rewards, HttpAnswer::json(200, R"("5")"),
       claimableFails("GET " + rewards + ": answer is not a JSON object")},
      {"rewards down", rewards, HttpAnswer::json(500, "{}"),
       claimableFails("GET " + rewards + ": HTTP 500")},
      {"rewards not JSON", rewards, HttpAnswer::json(200, "claimable"),
       "WARNING: auto-claim: read claimable: GET " + rewards + ": "},
      {"bad balance", account, HttpAnswer::json(200, R"({"balance_wei":"x"})"),
       balanceFails("balance_wei \"x\" is not a decimal wei string")},
      {"absent balance counts as 0", account, HttpAnswer::json(200, "{}"), read("3 KVL", "0 KVL")},
      {"null balance counts as 0", account, HttpAnswer::json(200, R"({"balance_wei":null})"),
       read("3 KVL", "0 KVL")},
      {"octal balance", account, HttpAnswer::json(200, R"({"balance_wei":"0o20"})"),
       read("3 KVL", "0.000000000000000016 KVL")},
      {"balance as a number", account, HttpAnswer::json(200, R"({"balance_wei":5})"),
       balanceFails("GET " + account + ": balance_wei: want a string, got 5")},
      {"balance as a boolean", account, HttpAnswer::json(200, R"({"balance_wei":true})"),
       balanceFails("GET " + account + ": balance_wei: want a string, got true")},
      {"account answer is a number", account, HttpAnswer::json(200, "5"),
       balanceFails("GET " + account + ": answer is not a JSON object")},
  };
  // The cases that script the account route need this: their rewards are read normally and must
  // show 3 KVL.
  claimable(kvl10(30));
  for (const auto& c : cases) {
    // Drops the answer scripted by the previous case; otherwise a bad rewards answer would end the
    // later balance cases before the balance is read.
    net_.clearRouteFaults();
    net_.failRoute(Face::Gateway, "GET", c.prefix, c.answer);
    LogCapture logs;
    autoClaimOnce(Context(), *miner_, defaults());
    EXPECT_TRUE(logged(logs, c.wantLog)) << c.name << "\n"
                                         << fmt::format("{}", fmt::join(logs.messages(), "\n"));
    // No case may claim. Rewards that can be read are below 1 KVL, and with 3 KVL claimable the
    // balance is 0 or 16 wei, too little for the claim fee.
    EXPECT_TRUE(claimsSent().empty()) << c.name;
  }
}

TEST_F(AutoClaimTest, RejectedClaimIsLoggedAndProvingGoesOn) {
  claimable(kvl10(30));
  // The amounts allow a claim, 3 KVL of rewards against 1 KVL of cash, so the check gets as far as
  // the broadcast and fails only there.
  net_.scriptBroadcast(BroadcastScript::reject(5, "insufficient funds"));
  LogCapture logs;
  autoClaimOnce(Context(), *miner_, defaults());
  EXPECT_TRUE(logged(logs, "WARNING: auto-claim: claim failed: "));
  EXPECT_TRUE(
      logs.contains("(claimable=3 KVL cash=1 KVL fee=0.02380952381 KVL); proving continues"));
}

// The loop runs on the test's own thread, so the test finishes only if the call returns. No
// gateway request may have been made, which shows that the first check is skipped too.
TEST_F(AutoClaimTest, DisabledReturnsAtOnce) {
  ClaimSettings s = defaults();
  s.enabled = false;
  LogCapture logs;
  autoClaimLoop(Context(), *miner_, s);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"auto-claim: disabled by -claim=false"});
  EXPECT_EQ(net_.requests(Face::Gateway).size(), 0u);
}

TEST_F(AutoClaimTest, ZeroIntervalMeansFiveMinutes) {
  // 0.5 KVL is below the minimum, so every check ends in a skip and the rewards requests simply
  // count the checks.
  claimable(kvl10(5));
  ClaimSettings s = defaults();
  s.interval = 0s;
  const std::string rewards = "/miners/" + miner_->addressHex() + "/rewards";
  LogCapture logs;
  std::stop_source stop;
  std::jthread loop([&] { autoClaimLoop(Context(stop.get_token()), *miner_, s); });
  // Once the loop sleeps, its immediate check is over and the interval has begun, so the clock can
  // be moved.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_EQ(net_.countRequests(Face::Gateway, "GET", rewards), 1u);
  clock_.advance(299s);
  // Real time for a check that came too early to reach the gateway; without the pause the count
  // could be read before it arrived.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(net_.countRequests(Face::Gateway, "GET", rewards), 1u);
  clock_.advance(1s);
  // 299 + 1 = 300 s ends the interval. The check runs on the other thread, so the count is polled
  // for up to 500 × 10 ms, about 5 s.
  for (int i = 0; i < 500 && net_.countRequests(Face::Gateway, "GET", rewards) < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(net_.countRequests(Face::Gateway, "GET", rewards), 2u);
  // The fake clock is not moved again, so the join also shows that a stop request ends a wait in
  // progress.
  stop.request_stop();
  loop.join();
  // The first line must show the interval in use, 5m0s, and not the 0 that was passed in.
  EXPECT_EQ(logs.messages().front(),
            "auto-claim: enabled interval=5m0s min_claim=1 KVL gas_buffer=20 claim_gas=500000");
}

}  // namespace
}  // namespace korvel::miner
