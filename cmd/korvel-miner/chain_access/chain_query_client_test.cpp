/*
 * Drives ChainQueryClient against a FakeNetwork that plays the chain node. Tests either seed state
 * through the set and add calls, or queue canned answers with failRoute and failAbci, whose last
 * argument is how many requests get that answer. The client's results, its error texts and the
 * requests the network recorded are then compared with exact expectations. Retry tests pass a
 * StepClock, whose sleeps() lists the waits the client asked for. Each test builds its own network
 * and client, so request ids and recorded requests start afresh.
 */
#include "cmd/korvel-miner/chain_access/chain_query_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/fake_network/fake_network.h"
#include "testing/fake_network/step_clock.h"

namespace korvel::miner {
namespace {

using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using korvel::testing::StepClock;
using namespace std::chrono_literals;

// Used both as the key of seeded records and as the query argument, so the two sides must stay the
// same text.
constexpr char kMiner[] = "korvel1qqqsyqcyq5rqwzqfpg9scrgwpugpzysn7xkk0x";

TEST(ChainQueryClientTest, UrlIsTrimmedAndIdsCount) {
  FakeNetwork net("korvel-testnet");
  // The newline stands after the slashes, so the blanks have to go first for both slashes to be at
  // the end and be removed.
  ChainQueryClient c("  " + net.chainRpcUrl() + "//\n");
  EXPECT_EQ(c.url(), net.chainRpcUrl());
  auto id = c.chainID(Context());
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, "korvel-testnet");
  ASSERT_TRUE(c.queryParams(Context()).has_value());
  ASSERT_TRUE(c.queryParams(Context()).has_value());

  // One status read and two queries. The size is asserted, not just expected, because the lines
  // below index into the list.
  const auto reqs = net.requests(Face::ChainNode);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/status");
  // The loop index doubles as the expected id: the GET at index 0 takes no id, so the queries at 1
  // and 2 carry ids 1 and 2.
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/");
    const auto j = nlohmann::json::parse(reqs[i].body);
    EXPECT_EQ(j["jsonrpc"], "2.0");
    EXPECT_EQ(j["id"], static_cast<int>(i));  // the first query of a client carries 1
    EXPECT_EQ(j["method"], "abci_query");
    EXPECT_EQ(j["params"]["path"], "/korvel.storage.v1.Query/Params");
    // A params request has no field set, so its protobuf encoding is zero bytes and the data text
    // is empty.
    EXPECT_EQ(j["params"]["data"], "");
    EXPECT_EQ(j["params"]["prove"], false);
  }
}

// Walks the layers of an answer in turn: HTTP status, JSON shape, RPC error, query code, encoded
// value and, last, the protobuf message. Each layer has its own error prefix, which tells a
// maintainer where a read broke.
TEST(ChainQueryClientTest, EnvelopeFailures) {
  FakeNetwork net;
  ChainQueryClient c(net.chainRpcUrl());
  struct Case {
    HttpAnswer answer;
    std::string error;
  };
  // The first case carries both an error and a usable result, which pins that the error wins.
  // Members of the wrong type, such as a text code or a text id, are decode failures and are not
  // skipped or read as zero.
  const Case cases[] = {
      {HttpAnswer::json(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"},)"
                             R"("result":{"response":{"code":0,"value":""}}})"),
       "rpc error -32603: boom"},
      {HttpAnswer::json(200, R"({"jsonrpc":"2.0","id":1})"), "rpc response has no result"},
      {HttpAnswer::json(200, R"({"result":{"response":{"code":18,"log":"bad thing"}}})"),
       "abci_query failed (code 18): bad thing"},
      {HttpAnswer::json(200, R"({"result":{"response":{"code":0,"value":"%%%"}}})"),
       "decode query value: "},
      {HttpAnswer::json(200, "not json"), "decode rpc response: "},
      {HttpAnswer::json(200, R"({"result":{"response":{"code":"zero"}}})"),
       "decode rpc response: "},
      {HttpAnswer::json(200, R"({"error":"boom","result":{}})"), "decode rpc response: "},
      {HttpAnswer::json(200, R"({"id":"one","result":{}})"), "decode rpc response: "},
      {HttpAnswer::text(502, "bad gateway"), "rpc HTTP 502"},
  };
  for (const auto& cs : cases) {
    // The answer is queued for one request and queryParams sends just one, so no case leaves an
    // answer behind for the next.
    net.failRoute(Face::ChainNode, "POST", "/", cs.answer, 1);
    auto r = c.queryParams(Context());
    ASSERT_FALSE(r.has_value()) << cs.error;
    // Only the start is compared, since decode failures go on with further detail after the
    // prefix.
    EXPECT_TRUE(r.error().text().starts_with(cs.error)) << r.error().text();
  }
  // A value that is not the response message.
  net.failRoute(Face::ChainNode, "POST", "/",
                HttpAnswer::json(200, R"({"result":{"response":{"code":0,"value":"/w=="}}})"), 1);
  // The value passes the base64 step, so this failure comes from parsing the message, and its
  // prefix names the query's own response type.
  auto bad = c.queryMiner(Context(), kMiner);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("decode miner response: ")) << bad.error().text();
}

// Seeds one record of several kinds and reads them back through the typed calls, along with
// lookups of absent records. Absence is not uniform: a missing intent or agent key is an error,
// while missing rewards read as zero.
TEST(ChainQueryClientTest, TypedQueriesReadTheState) {
  FakeNetwork net;
  ChainQueryClient c(net.chainRpcUrl());
  storagepb::Intent intent;
  intent.set_intent_id("intent-1");
  intent.set_user("korvel1user");
  net.setIntent(intent);
  storagepb::MiningRewards rewards;
  rewards.set_miner_address(kMiner);
  // Larger than 64 bits can hold, so a read that went through a built-in integer would not give
  // these digits back.
  rewards.set_claimable("12345678901234567890123");
  net.setRewards(rewards);
  net.addAccount(kMiner, 7, 3, math::Int::fromString("5000000000000000000").value());
  storagepb::MinerReceipt receipt;
  receipt.set_intent_id("intent-1");
  receipt.set_shard_index(2);
  net.addReceipt(receipt);

  auto got = c.queryIntent(Context(), "intent-1");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->intent().user(), "korvel1user");
  auto missing = c.queryIntent(Context(), "nope");
  ASSERT_FALSE(missing.has_value());
  // The refusal shows the node's code and its log text, both unchanged.
  EXPECT_EQ(missing.error().text(), "abci_query failed (code 1102): intent not found");

  auto claimable = c.miningRewardsWei(Context(), kMiner);
  ASSERT_TRUE(claimable.has_value());
  EXPECT_EQ(claimable->toString(), "12345678901234567890123");
  // No rewards were set for this address, and the call still succeeds.
  auto none = c.miningRewardsWei(Context(), "korvel1other");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->isZero());

  auto balance = c.bankBalanceWei(Context(), kMiner, "wei");
  ASSERT_TRUE(balance.has_value());
  EXPECT_EQ(balance->toString(), "5000000000000000000");

  auto receipts = c.queryIntentReceipts(Context(), "intent-1");
  ASSERT_TRUE(receipts.has_value());
  ASSERT_EQ(receipts->receipts_size(), 1);
  EXPECT_EQ(receipts->receipts(0).shard_index(), 2);

  auto key = c.queryAgentKey(Context(), "korvel1agent");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(), "abci_query failed (code 1202): agent key not found");
}

// The node's price is an integer scaled by 10^18. The client drops the fraction, and refuses
// prices that are not positive or whose integer part exceeds uint64_t.
TEST(ChainQueryClientTest, MinimumGasPriceIsTheIntegerPart) {
  FakeNetwork net;
  ChainQueryClient c(net.chainRpcUrl());
  struct Case {
    std::string scaled;  // value × 10^18
    std::optional<uint64_t> price;
    std::string error;
  };
  // Truncation, not rounding: 100.9 gives 100. A price of 0.5 gives 0 and succeeds, while a stored
  // zero, an empty text and a negative price share one error. The last case is 2^64 wei, one more
  // than the largest uint64_t.
  const Case cases[] = {
      {"500000000000000000", 0, ""},       // 0.5 wei: 0 without error
      {"100900000000000000000", 100, ""},  // 100.9
      {"47619047620000000000000000000", 47'619'047'620, ""},
      {"0", std::nullopt, "fee-market params carry no minimum gas price"},
      {"", std::nullopt, "fee-market params carry no minimum gas price"},
      {"-5000000000000000000", std::nullopt, "fee-market params carry no minimum gas price"},
      {"18446744073709551616000000000000000000", std::nullopt, "does not fit 64 bits"},
  };
  for (const auto& cs : cases) {
    net.setMinGasPriceScaled(cs.scaled);
    auto r = c.minGasPriceWei(Context());
    // Tests whether a price is expected, not whether it is nonzero: the 0.5 wei case holds 0 and
    // still takes this branch.
    if (cs.price) {
      ASSERT_TRUE(r.has_value()) << cs.scaled << ": " << r.error().text();
      EXPECT_EQ(*r, *cs.price);
    } else {
      ASSERT_FALSE(r.has_value()) << cs.scaled;
      EXPECT_NE(r.error().text().find(cs.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(ChainQueryClientTest, EmptyValueIsAnEmptyIntent) {
  FakeNetwork net;
  ChainQueryClient c(net.chainRpcUrl());
  net.failRoute(Face::ChainNode, "POST", "/",
                HttpAnswer::json(200, R"({"result":{"response":{"code":0,"value":""}}})"), 1);
  // Zero bytes are a valid protobuf message with all fields unset, so the plain query reports
  // success with a blank intent.
  auto empty = c.queryIntent(Context(), "x");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->intent().intent_id(), "");

  net.failRoute(Face::ChainNode, "POST", "/",
                HttpAnswer::json(200, R"({"result":{"response":{"code":0,"value":null}}})"), 1);
  // A null value reads like an empty one. The blank answer is not an error and so is not retried,
  // and intentForAuth itself must turn it into "not found".
  auto auth = c.intentForAuth(Context(), "intent-9");
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().text(), "intent intent-9 not found");
}

TEST(ChainQueryClientTest, IntentRetryWaitsAndCounts) {
  FakeNetwork net;
  StepClock clock;
  ChainQueryClient c(net.chainRpcUrl(), clock);
  // Three failures use up all three attempts. The final text counts the attempts and then quotes
  // the node's error.
  net.failAbci("/korvel.storage.v1.Query/Intent", 1, "node is catching up", 3);
  auto r = c.queryIntentWithRetry(Context(), "intent-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "3 attempts: abci_query failed (code 1): node is catching up");
  // Three attempts have two gaps, so there is no wait after the last failure.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{150ms, 300ms}));

  storagepb::Intent intent;
  intent.set_intent_id("intent-1");
  net.setIntent(intent);
  // Two failures leave the third attempt to reach the stored intent, so success on the last try
  // counts.
  net.failAbci("/korvel.storage.v1.Query/Intent", 1, "node is catching up", 2);
  auto ok = c.intentForAuth(Context(), "intent-1");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->intent_id(), "intent-1");

  std::stop_source stop;
  // The stop is requested before the call, so the context is already cancelled when the client
  // starts.
  stop.request_stop();
  net.failAbci("/korvel.storage.v1.Query/Intent", 1, "down", 1);
  auto cancelled = c.queryIntentWithRetry(Context(stop.get_token()), "intent-1");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_NE(cancelled.error().text().find("context canceled"), std::string::npos);
}

// Covers the ways a retried task read can end: the predicate never holds, no predicate is given,
// or the task does not exist.
TEST(ChainQueryClientTest, RepairTaskRetryKeepsTheLastRefusedTask) {
  FakeNetwork net;
  StepClock clock;
  ChainQueryClient c(net.chainRpcUrl(), clock);
  storagepb::RepairTask task;
  task.set_task_id("i:0:1");
  task.set_status("claimed");
  task.set_assignee("korvel1someoneelse");
  net.addRepairTask(task);

  // The stored task stays "claimed", so each attempt reads it and refuses it. Both members of the
  // result are then set: the error says why, and the task lets a caller see who holds it.
  auto never = c.queryRepairTaskWithRetry(
      Context(), "i:0:1", [](const storagepb::RepairTask& t) { return t.status() == "completed"; });
  ASSERT_TRUE(never.task.has_value());
  EXPECT_EQ(never.task->assignee(), "korvel1someoneelse");
  ASSERT_TRUE(never.error.has_value());
  EXPECT_EQ(never.error->text(),
            "3 attempts: task still \"claimed\" (assignee \"korvel1someoneelse\")");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));

  // Without a predicate the same task is accepted, and no error is left.
  auto any = c.queryRepairTaskWithRetry(Context(), "i:0:1");
  EXPECT_FALSE(any.error.has_value());
  ASSERT_TRUE(any.task.has_value());

  // An unknown id is retried like other failures, and with no task ever read the optional stays
  // empty.
  auto unknown = c.queryRepairTaskWithRetry(Context(), "nope");
  EXPECT_FALSE(unknown.task.has_value());
  ASSERT_TRUE(unknown.error.has_value());
  EXPECT_TRUE(unknown.error->text().starts_with("3 attempts: abci_query failed (code 1101)"));

  auto tasks = c.queryRepairTasks(Context(), "claimed", 200, 0);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->tasks_size(), 1);
}

// Pins how paging and the examination bound show through queryDeleteTasks: a filtered page can be
// empty although matching tasks exist, and only the truncated flag tells.
TEST(ChainQueryClientTest, DeleteTasksByMinerAndStatus) {
  FakeNetwork net;
  ChainQueryClient c(net.chainRpcUrl());
  constexpr char kOther[] = "korvel1zg69v7ys40x77y352eufp27daufrg4nctw9ckd";
  auto add = [&](const std::string& id, const std::string& miner, const std::string& status) {
    storagepb::DeleteTask t;
    t.set_task_id(id);
    t.set_miner_address(miner);
    t.set_status(status);
    net.addDeleteTask(t);
  };
  // 5000 finished tasks come before this miner's pending ones in task-id order.
  for (int i = 0; i < 5000; ++i) add(fmt::format("c{:04}", i), kMiner, "completed");
  // The "p" ids sort after the "c" ids, which puts these tasks beyond the first 5000 of this
  // miner.
  for (int i = 0; i < 3; ++i) add(fmt::format("p{}", i), kMiner, "pending");
  add("p9", kOther, "pending");

  // Truncated speaks of the 5000-task examination bound, not of the page limit: the first case
  // returns 200 of 5003 tasks and is still false. With offset 4990, only 10 tasks remain before
  // the bound, so 10 come back and the flag is true. The other miner's single task is reached
  // because the first miner's tasks do not count against it.
  const struct {
    std::string miner, status;
    uint32_t limit, offset;
    std::vector<std::string> ids;  // the first ones, when the answer is long
    int returned;
    bool truncated;
  } cases[] = {
      {kMiner, "", 0, 0, {"c0000", "c0001"}, 200, false},  // 200 without a limit
      {kMiner, "", 5000, 0, {"c0000"}, 1000, false},       // at most 1000
      {kMiner, "", 1000, 4990, {"c4990"}, 10, true},       // the offset counts as examined
      {kMiner, "pending", 1000, 0, {}, 0, true},           // 5000 examined: cut short
      {kOther, "pending", 1000, 0, {"p9"}, 1, false},
      {kOther, "completed", 1000, 0, {}, 0, false},
  };
  for (const auto& cs : cases) {
    auto r = c.queryDeleteTasks(Context(), cs.miner, cs.status, cs.limit, cs.offset);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->tasks_size(), cs.returned) << cs.status;
    EXPECT_EQ(r->returned(), static_cast<uint32_t>(cs.returned)) << cs.status;
    EXPECT_EQ(r->truncated(), cs.truncated) << cs.status;
    // The second bound keeps the index inside the answer when the size check above, which does not
    // stop the test, has failed.
    for (size_t i = 0; i < cs.ids.size() && i < static_cast<size_t>(r->tasks_size()); ++i) {
      EXPECT_EQ(r->tasks(static_cast<int>(i)).task_id(), cs.ids[i]);
    }
  }
  const auto body = nlohmann::json::parse(net.requests(Face::ChainNode).back().body);
  EXPECT_EQ(body["params"]["path"], "/korvel.storage.v1.Query/DeleteTasks");

  net.failAbci("/korvel.storage.v1.Query/DeleteTasks", 18, "bad request", 1);
  auto refused = c.queryDeleteTasks(Context(), kMiner, "pending", 1000, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "abci_query failed (code 18): bad request");
}

// The chain id comes from a plain GET, so its failures carry "node status" texts in place of the
// RPC ones.
TEST(ChainQueryClientTest, NodeStatusFailures) {
  FakeNetwork net;
  ChainQueryClient c(net.chainRpcUrl());
  struct Case {
    HttpAnswer answer;
    std::string error;
  };
  // An empty network id and a missing node_info give the same error, while a number where text
  // belongs is a decode failure.
  const Case cases[] = {
      {HttpAnswer::text(500, "oops"), "node status: HTTP 500"},
      {HttpAnswer::json(200, R"({"result":{"node_info":{"network":""}}})"),
       "node status carries no network id"},
      {HttpAnswer::json(200, R"({"result":{}})"), "node status carries no network id"},
      {HttpAnswer::json(200, R"({"result":{"node_info":{"network":7}}})"), "decode node status: "},
  };
  for (const auto& cs : cases) {
    net.failRoute(Face::ChainNode, "GET", "/status", cs.answer, 1);
    auto r = c.chainID(Context());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(cs.error)) << r.error().text();
  }
}

}  // namespace
}  // namespace korvel::miner
