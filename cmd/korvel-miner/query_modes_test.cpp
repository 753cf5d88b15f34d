/*
 * Runs the query mode whole, from options to printed text, against the gateway of a FakeNetwork.
 * The fixture scripts the status, miner and rewards answers as routes and stores two challenges in
 * the fake, and the tests compare complete output, the requests made or the captured log. Routes
 * are matched in the order they were added, so a test that wants a failure must clear them and put
 * its own answer first. The watch and signal tests run the mode on a second thread and join it
 * before they look at its results.
 */
#include "cmd/korvel-miner/query_modes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "testing/fake_network/fake_network.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using namespace std::chrono_literals;

// Differs from the miner_address in the scripted bodies, so the request paths show that the
// option's value was used.
constexpr char kMiner[] = "0xabc";

// The "<&>" in the stake stays as it is in the text and is escaped in the JSON. The capacity of
// 300000000000 tells the two number forms apart: 3e+11 in the text, all digits in the JSON.
constexpr char kStatusBody[] =
    R"({"latest_block_height":"7","chain_id":"korvel-testnet","params":)"
    R"({"reward_capacity_bytes_per_kvl":1000000000,"min_miner_stake":"1000<&>",)"
    R"("min_miner_capacity_bytes":300000000000}})";
// Each odd value meets one rule: big is 2^53 + 1 and rounds down by one, tiny falls below 1e-6 and
// gets a short exponent, huge sits exactly where the exponent form begins. The null tests <nil>,
// and endpoint is a key the text leaves out.
constexpr char kMinerBody[] =
    R"({"status":"active","miner_address":"korvel1xyz","capacity_bytes":300000000000,)"
    R"("used_bytes":20,"stake_wei":"2000","slashed_wei":null,"endpoint":"http://m:1",)"
    R"("consecutive_failures":0,"big":9007199254740993,"tiny":0.0000001,"huge":1e21})";
// The keys are in neither of the printed orders, so both the text's key list and the JSON sorting
// have to reorder them.
constexpr char kRewardsBody[] =
    R"({"claimable_wei":"1500","total_earned_wei":"9000","miner_address":"korvel1xyz"})";

class QueryModeTest : public ::testing::Test {
 protected:
  // The gateway's answers as scripted routes; the fake takes the first one that matches, so
  // the longest prefixes come first.
  void installRoutes() {
    // failRoute scripts any answer for a route, here ordinary 200 replies.
    net_.failRoute(Face::Gateway, "GET", std::string("/miners/") + kMiner + "/rewards",
                   HttpAnswer::json(200, kRewardsBody));
    net_.failRoute(Face::Gateway, "GET", std::string("/miners/") + kMiner,
                   HttpAnswer::json(200, kMinerBody));
    net_.failRoute(Face::Gateway, "GET", "/status", HttpAnswer::json(200, kStatusBody));
  }

  void SetUp() override {
    installRoutes();
    // Has no reward, which must still print as "0" in the JSON, and two leaf indices to show the
    // nested list.
    storage::v1::Challenge c;
    c.set_challenge_id("c1");
    c.set_intent_id("i1");
    c.set_miner_address(kMiner);
    c.set_shard_hash("ab");
    c.set_nonce(5);
    c.set_deadline_unix(1700000000);
    c.add_leaf_indices(3);
    c.add_leaf_indices(9);
    c.set_sample_count(2);
    net_.addChallenge(c);
    // The counterpart: reward and expired are set, while nonce and deadline stay zero. The JSON
    // drops those two, and the text shows deadline=0.
    storage::v1::Challenge d;
    d.set_challenge_id("c2");
    d.set_intent_id("i2");
    d.set_miner_address(kMiner);
    d.set_shard_hash("cd");
    d.set_reward("77");
    d.set_expired(true);
    net_.addChallenge(d);
  }

  QueryOptions all(bool json) const {
    QueryOptions o;
    // The blanks and the trailing slash check the trimming; without it the targets would not match
    // the scripted routes.
    o.gateway = " " + net_.gatewayUrl() + "/ ";
    o.miner = std::string(" ") + kMiner + "\t";
    o.status = o.rewards = o.challenges = o.params = true;
    o.json = json;
    return o;
  }

  std::string run(const QueryOptions& o) {
    std::ostringstream out;
    // A default stop_token has no source behind it, so this run cannot be stopped from outside.
    auto r = runQueryMode(o, out, std::stop_token());
    // Also holds for a run whose read failed, since such a failure is logged and not returned. The
    // message is evaluated only if the check fails, when error() is valid.
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return out.str();
  }

  size_t gatewayRequests() const { return net_.requests(Face::Gateway).size(); }

  FakeNetwork net_;
};

TEST_F(QueryModeTest, AllAsText) {
  // The lines follow the order of the code's key list, not the order in the bodies. big, tiny,
  // huge and endpoint are absent because that list does not name them.
  EXPECT_EQ(run(all(false)),
            "chain id: korvel-testnet\n"
            "min miner stake: 1000<&>\n"
            "min miner capacity: 3e+11\n"
            "capacity per KVL: 1e+09\n"
            "miner:\n"
            "  miner_address: korvel1xyz\n"
            "  status: active\n"
            "  stake_wei: 2000\n"
            "  capacity_bytes: 3e+11\n"
            "  used_bytes: 20\n"
            "  consecutive_failures: 0\n"
            "  slashed_wei: <nil>\n"
            "rewards:\n"
            "  miner_address: korvel1xyz\n"
            "  claimable_wei: 1500\n"
            "  total_earned_wei: 9000\n"
            "pending challenges: 2\n"
            "  id=c1 intent=i1 shard=ab deadline=1700000000\n"
            "  id=c2 intent=i2 shard=cd deadline=0\n");
  // The miner goes into the paths trimmed and as it was given.
  const auto reqs = net_.requests(Face::Gateway);
  // An ASSERT, because the indexing below needs all four entries.
  ASSERT_EQ(reqs.size(), 4u);
  // The reads run as params, status, rewards, challenges, whatever order the report prints its
  // parts in.
  EXPECT_EQ(reqs[0].target, "/status");
  EXPECT_EQ(reqs[1].target, "/miners/0xabc");
  EXPECT_EQ(reqs[2].target, "/miners/0xabc/rewards");
  EXPECT_EQ(reqs[3].target, "/challenges?pending=true&miner=0xabc");
}

TEST_F(QueryModeTest, AllAsJson) {
  // Generic objects have sorted keys, while the challenges keep their declared field order. params
  // appears twice: inside chain as it was received, and again as a part of its own.
  EXPECT_EQ(run(all(true)),
            R"({
  "chain": {
    "chain_id": "korvel-testnet",
    "latest_block_height": "7",
    "params": {
      "min_miner_capacity_bytes": 300000000000,
      "min_miner_stake": "1000\u003c\u0026\u003e",
      "reward_capacity_bytes_per_kvl": 1000000000
    }
  },
  "challenges": [
    {
      "challenge_id": "c1",
      "intent_id": "i1",
      "miner_address": "0xabc",
      "shard_hash": "ab",
      "nonce": 5,
      "deadline_unix": 1700000000,
      "reward": "0",
      "leaf_indices": [
        3,
        9
      ],
      "sample_count": 2
    },
    {
      "challenge_id": "c2",
      "intent_id": "i2",
      "miner_address": "0xabc",
      "shard_hash": "cd",
      "reward": "77",
      "expired": true
    }
  ],
  "miner": {
    "big": 9007199254740992,
    "capacity_bytes": 300000000000,
    "consecutive_failures": 0,
    "endpoint": "http://m:1",
    "huge": 1e+21,
    "miner_address": "korvel1xyz",
    "slashed_wei": null,
    "stake_wei": "2000",
    "status": "active",
    "tiny": 1e-7,
    "used_bytes": 20
  },
  "params": {
    "min_miner_capacity_bytes": 300000000000,
    "min_miner_stake": "1000\u003c\u0026\u003e",
    "reward_capacity_bytes_per_kvl": 1000000000
  },
  "rewards": {
    "claimable_wei": "1500",
    "miner_address": "korvel1xyz",
    "total_earned_wei": "9000"
  }
}
)");
}

TEST_F(QueryModeTest, EachSwitchAloneAsTextAndJson) {
  // want is the complete output, so a part that was not asked for would fail the comparison as
  // well.
  const struct {
    const char* name;
    bool status, rewards, challenges, params, json;
    std::string want;
  } cases[] = {
      {"params text", false, false, false, true, false,
       "chain id: korvel-testnet\nmin miner stake: 1000<&>\nmin miner capacity: 3e+11\n"
       "capacity per KVL: 1e+09\n"},
      {"params json", false, false, false, true, true,
       "{\n  \"chain\": {\n    \"chain_id\": \"korvel-testnet\",\n    \"latest_block_height\": "
       "\"7\",\n    \"params\": {\n      \"min_miner_capacity_bytes\": 300000000000,\n      "
       "\"min_miner_stake\": \"1000\\u003c\\u0026\\u003e\",\n      "
       "\"reward_capacity_bytes_per_kvl\": 1000000000\n    }\n  },\n  \"params\": {\n    "
       "\"min_miner_capacity_bytes\": 300000000000,\n    \"min_miner_stake\": "
       "\"1000\\u003c\\u0026\\u003e\",\n    \"reward_capacity_bytes_per_kvl\": 1000000000\n  "
       "}\n}\n"},
      {"status text", true, false, false, false, false,
       "miner:\n  miner_address: korvel1xyz\n  status: active\n  stake_wei: 2000\n  "
       "capacity_bytes: 3e+11\n  used_bytes: 20\n  consecutive_failures: 0\n  slashed_wei: "
       "<nil>\n"},
      {"rewards text", false, true, false, false, false,
       "rewards:\n  miner_address: korvel1xyz\n  claimable_wei: 1500\n  total_earned_wei: 9000\n"},
      {"rewards json", false, true, false, false, true,
       "{\n  \"rewards\": {\n    \"claimable_wei\": \"1500\",\n    \"miner_address\": "
       "\"korvel1xyz\",\n    \"total_earned_wei\": \"9000\"\n  }\n}\n"},
      {"challenges text", false, false, true, false, false,
       "pending challenges: 2\n  id=c1 intent=i1 shard=ab deadline=1700000000\n  id=c2 "
       "intent=i2 shard=cd deadline=0\n"},
  };
  for (const auto& c : cases) {
    // Starts from all parts and then overrides the four switches, which keeps the padded gateway
    // and miner values in play.
    QueryOptions o = all(c.json);
    o.status = c.status;
    o.rewards = c.rewards;
    o.challenges = c.challenges;
    o.params = c.params;
    EXPECT_EQ(run(o), c.want) << c.name;
  }
}

TEST_F(QueryModeTest, ParamsAloneNeedsNoMinerAndMakesOneRequest) {
  QueryOptions o;
  o.gateway = net_.gatewayUrl();
  o.params = true;
  // The expected first line is 25 characters long: 10 for the label, 14 for the id and the line
  // break.
  EXPECT_EQ(run(o).substr(0, 25), "chain id: korvel-testnet\n");
  EXPECT_EQ(gatewayRequests(), 1u);
}

TEST_F(QueryModeTest, ArgumentErrorsComeBeforeAnyRequest) {
  const struct {
    std::string gateway;
    std::string miner;
    bool all;
    std::chrono::nanoseconds watch;
    std::string want;
  } cases[] = {
      {" \t", kMiner, true, 0s, "-gateway is required for query flags"},
      {"http://127.0.0.1:1", " ", true, 0s, "-miner is required for -status/-rewards/-challenges"},
      {"http://127.0.0.1:1", kMiner, true, -1s, "-watch must not be negative"},
  };
  // Each case breaks one rule and keeps the other arguments valid, so the message can come from
  // that check alone.
  for (const auto& c : cases) {
    QueryOptions o;
    o.gateway = c.gateway;
    o.miner = c.miner;
    o.status = o.rewards = o.challenges = o.params = c.all;
    o.watch = c.watch;
    std::ostringstream out;
    auto r = runQueryMode(o, out, std::stop_token());
    // Must stop the test on success, since error() below needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(gatewayRequests(), 0u);
}

// A read that fails logs its error and prints nothing. The challenges' decode error is the
// decoder's own first line: a read-only query carries no transaction wording.
TEST_F(QueryModeTest, FailedReadLogsAndPrintsNothing) {
  // The common start of the challenge cases: the log prefix of the mode, then the wrap text of
  // printQuery.
  const std::string decode = "query: decode pending challenges: ";
  const struct {
    const char* name;
    std::string prefix;
    HttpAnswer answer;
    std::string wantLog;
    bool whole;  // wantLog is the whole line, not its start
  } cases[] = {
      {"miner 404", "/miners/0xabc", HttpAnswer::json(404, R"({"error":"miner not found"})"),
       "query: read miner status: GET " + net_.gatewayUrl() +
           R"(/miners/0xabc: HTTP 404: {"error":"miner not found"})",
       true},
      {"status not JSON", "/status", HttpAnswer::json(200, "nope"),
       "query: read chain status: decode /status: ", false},
      {"unknown challenge field", "/challenges",
       HttpAnswer::json(200, R"({"challenges":[{"challenge_id":"x","surprise":1}]})"),
       decode + "(challenges[0]) surprise: Cannot find field.", true},
      {"challenge id as a number", "/challenges",
       HttpAnswer::json(200, R"({"challenges":[{"challenge_id":5}]})"),
       decode + "(challenges[0].challenge_id): invalid value 5 for type TYPE_STRING", true},
      {"deadline not a number", "/challenges",
       HttpAnswer::json(200, R"({"challenges":[{"deadlineUnix":"soon"}]})"),
       decode + R"((challenges[0].deadline_unix): invalid value "soon" for type TYPE_INT64)", true},
      {"cut off", "/challenges", HttpAnswer::json(200, R"({"challenges":[{"challenge_id":"x"},)"),
       decode + "Unexpected end of string. Expected a value or ] within an array.", true},
      {"text after the answer", "/challenges",
       HttpAnswer::json(200, R"({"challenges":[]} {"challenges":[]})"),
       decode + "Parsing terminated before end of input.", true},
      {"answer is a list", "/challenges", HttpAnswer::json(200, "[]"),
       decode + ": Root element must be a message.", true},
  };
  for (const auto& c : cases) {
    // The order matters: after the clear, the failing answer goes in ahead of the good routes and
    // wins for its prefix, while the other reads still succeed. /challenges has no scripted route
    // here, so outside its own cases the fake answers it itself.
    net_.clearRouteFaults();
    net_.failRoute(Face::Gateway, "GET", c.prefix, c.answer);
    installRoutes();
    // Made anew for each case, so that the count below covers this run alone.
    LogCapture logs;
    // In the challenge cases three reads have already succeeded by the time of the failure, so the
    // empty output shows that nothing is printed before the last read.
    EXPECT_EQ(run(all(false)), "") << c.name;
    const auto msgs = logs.messages();
    // Exactly one line also means that the run ended at the first failure. The ASSERT guards the
    // index below.
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    // The case with a body that is not JSON ends in the JSON parser's own wording, so only the
    // start is compared there.
    if (c.whole) {
      EXPECT_EQ(msgs[0], c.wantLog) << c.name;
    } else {
      EXPECT_TRUE(msgs[0].starts_with(c.wantLog)) << c.name << ": " << msgs[0];
    }
  }
}

TEST_F(QueryModeTest, ParamsTextWithoutParamsObjectPrintsNothing) {
  net_.clearRouteFaults();  // the fake's own status has no params
  QueryOptions o;
  o.gateway = net_.gatewayUrl();
  o.params = true;
  // The text needs a params object and stays empty without one, while the JSON below keeps the key
  // with null to show that it was asked for.
  EXPECT_EQ(run(o), "");
  o.json = true;
  EXPECT_NE(run(o).find("\"params\": null"), std::string::npos);
}

TEST(QueryModeEmptyTest, ZeroChallengesPrintsTheCountAlone) {
  // A plain TEST with its own network, because the fixture's SetUp would add two challenges.
  FakeNetwork net;
  QueryOptions o;
  o.gateway = net.gatewayUrl();
  o.miner = kMiner;
  o.challenges = true;
  std::ostringstream out;
  ASSERT_TRUE(runQueryMode(o, out, std::stop_token()).has_value());
  // The part was asked for, so the count is printed although no line follows it.
  EXPECT_EQ(out.str(), "pending challenges: 0\n");
}

TEST_F(QueryModeTest, WatchRepeatsUntilStopped) {
  QueryOptions o = all(true);
  o.params = true;
  o.status = o.rewards = o.challenges = false;
  // Short enough for several ticks within the five seconds that the loop below allows.
  o.watch = 20ms;
  std::stop_source stop;
  std::ostringstream out;
  // out belongs to this thread until the join. The ASSERT leaves only the lambda, not the test.
  std::jthread t([&] { ASSERT_TRUE(runQueryMode(o, out, stop.get_token()).has_value()); });
  // Waits for the third request for up to 500 x 10ms, so a slow machine gets more time and a quick
  // one does not wait.
  for (int i = 0; i < 500 && net_.countRequests(Face::Gateway, "GET", "/status") < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  stop.request_stop();
  // Joined by hand, before out and the request count are read, because the jthread's own join
  // would come only at the end of the test.
  t.join();
  const size_t runs = net_.countRequests(Face::Gateway, "GET", "/status");
  EXPECT_GE(runs, 3u);
  // One complete document per answered run; the stop may cut the last request short, and that
  // run prints nothing.
  size_t docs = 0;
  // Only the outermost brace stands at the start of a line, as nested ones are indented, so each
  // match is the end of one document.
  for (size_t at = 0; (at = out.str().find("\n}\n", at)) != std::string::npos; ++at) ++docs;
  EXPECT_GE(docs, runs - 1);
  EXPECT_LE(docs, runs);
}

TEST_F(QueryModeTest, SignalDuringRequestEndsTheModeWithoutError) {
  // Removes the good /status route, which would otherwise match before the stalling one.
  net_.clearRouteFaults();
  HttpAnswer stall;
  // The request is left hanging, so the signal arrives while the mode is inside a read and not
  // between two ticks.
  stall.mode = HttpAnswer::Mode::Stall;
  net_.failRoute(Face::Gateway, "GET", "/status", stall);
  QueryOptions o;
  o.gateway = net_.gatewayUrl();
  o.params = true;
  // With a watch set, the mode would go on after a failed run, so its return shows that the signal
  // ended it.
  o.watch = 10ms;
  LogCapture logs;
  // Stays empty until the thread stores the mode's result, which is read only after the join.
  std::optional<Result<void>> result;
  // The overload without a token is used, as it is the one that installs the signal watcher.
  std::jthread t([&] { result = runQueryMode(o); });
  // The watcher starts before the first request, so a request seen here proves that SIGINT is
  // handled. Sent any earlier, it could end the whole test process.
  for (int i = 0; i < 500 && net_.countRequests(Face::Gateway, "GET", "/status") < 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  t.join();
  ASSERT_TRUE(result.has_value());
  // The outer check was for a stored result; this one is for success, as a stop by signal is a
  // normal end.
  EXPECT_TRUE(result->has_value());
  EXPECT_TRUE(logs.contains("query: ")) << "the cancelled run is logged";
}

}  // namespace
}  // namespace korvel::miner
