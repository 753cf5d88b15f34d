/*
 * Drives the fake as the daemon would, over real HTTP on its two loopback ports. A test builds its
 * own FakeNetwork, so no state passes between tests, then seeds accounts, challenges, tasks or
 * faults through the setters. Requests go through call() to the gateway or chain-node URL, and the
 * replies are checked by status, parsed JSON or raw text. Seeding and fault scripting come before
 * the request they are meant to affect, because answers are drawn from the state at that moment.
 */
#include "testing/fake_network/fake_network.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "config/address.h"
#include "korvel/storage/v1/query.pb.h"

namespace korvel::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

struct Reply {
  int status = 0;
  std::string body;
};

// One request over a fresh connection.
Reply call(const std::string& baseUrl, const std::string& method, const std::string& target,
           const std::string& body = "") {
  const std::string hostPort = baseUrl.substr(std::string("http://").size());
  const auto colon = hostPort.find(':');
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(hostPort.substr(0, colon)),
                  static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)))});
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, hostPort);
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the body assignment; without it the
  // server could not tell where a POST body ends.
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  // The connect, write and read overloads used here throw on failure, so a broken connection fails
  // the test instead of giving an empty Reply.
  http::read(socket, buf, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

// The hex form of the test address. State is seeded under its bech32 form, so a request naming
// kHex finds something only if the gateway converts it.
constexpr char kHex[] = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";

TEST(FakeNetworkTest, GatewayAnswersFromTheSharedState) {
  FakeNetwork net("korvel-testnet");
  const std::string bech = config::LegacyAddressToBech32(kHex).value();
  net.addAccount(bech, 7, 12, math::Int(99));

  EXPECT_EQ(json::parse(call(net.gatewayUrl(), "GET", "/status").body)["chain_id"],
            "korvel-testnet");
  // Both address forms reach the account: the number quoted, the nonce a number.
  for (const std::string& who : {bech, std::string(kHex)}) {
    const Reply r = call(net.gatewayUrl(), "GET", "/accounts/" + who);
    EXPECT_EQ(r.status, 200);
    // Matched on the raw text so that the quotes, or their absence, are part of the check.
    EXPECT_NE(r.body.find("\"account_number\":\"7\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"nonce\":12"), std::string::npos) << r.body;
    EXPECT_EQ(json::parse(r.body)["balance_wei"], "99");
  }
  EXPECT_EQ(call(net.gatewayUrl(), "GET", "/accounts/korvel1nobody").status, 404);
  const Reply unknown = call(net.gatewayUrl(), "GET", "/no/such/route");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found");

  storagepb::Challenge mine;
  mine.set_challenge_id("c1");
  mine.set_miner_address(bech);
  mine.set_deadline_unix(1'700'000'000);
  // Copied from mine and then given another id and miner, so the deadline is the same and the
  // miner filter has to tell the two apart.
  storagepb::Challenge theirs = mine;
  theirs.set_challenge_id("c2");
  theirs.set_miner_address("korvel1other");
  net.addChallenge(mine);
  net.addChallenge(theirs);
  const json ch = json::parse(
      call(net.gatewayUrl(), "GET", std::string("/challenges?pending=true&miner=") + kHex).body);
  ASSERT_EQ(ch["challenges"].size(), 1u);
  EXPECT_EQ(ch["challenges"][0]["challenge_id"], "c1");
  EXPECT_EQ(ch.size(), 1u);  // nothing outside the response message

  // t0 and t2 are pending and t1 is expired. The pending filter leaves t0 and t2, and offset=1
  // then skips t0, so t2 is the single task expected below.
  for (int i = 0; i < 3; ++i) {
    storagepb::DeleteTask t;
    t.set_task_id("t" + std::to_string(i));
    t.set_status(i == 1 ? "expired" : "pending");
    t.set_miner_address(bech);
    t.set_deadline_unix(1'700'000'000 + i);
    net.addDeleteTask(t);
  }
  const json tasks = json::parse(
      call(net.gatewayUrl(), "GET",
           std::string("/delete-tasks?status=pending&miner=") + kHex + "&limit=1000&offset=1")
          .body);
  ASSERT_EQ(tasks["tasks"].size(), 1u);
  EXPECT_EQ(tasks["tasks"][0]["task_id"], "t2");
  // Rules out the quoted form that protobuf's JSON mapping gives 64-bit integers.
  EXPECT_TRUE(tasks["tasks"][0]["deadline_unix"].is_number());
}

// The gateway's intent record, in the form the daemon's assignment check and serve gate read.
TEST(FakeNetworkTest, GatewayAnswersAnIntentInItsOwnRecordForm) {
  FakeNetwork net;
  storagepb::Intent in;
  in.set_intent_id("intent_1");
  in.set_user("korvel1owner");
  in.set_file_root("froot");
  in.set_storage_status("expired");
  in.set_access_reason("billing_expired");
  auto* seg = in.add_segments();
  // Index 3 on the first and sole segment shows that segment_id comes from the stored index and
  // not from the position in the list.
  seg->set_index(3);
  seg->set_root("sroot");
  seg->add_shard_hashes("h0");
  seg->add_shard_hashes("h1");
  auto* a = in.add_assignments();
  a->set_miner_address(config::LegacyAddressToBech32(kHex).value());
  a->set_segment_index(3);
  a->set_shard_index(1);
  a->set_shard_hash("h1");
  // Larger than 32 bits can hold: a truncated size would come back as 705032704.
  a->set_shard_size(5'000'000'000);
  net.setIntent(in);

  const Reply r = call(net.gatewayUrl(), "GET", "/intents/intent_1");
  ASSERT_EQ(r.status, 200);
  const json j = json::parse(r.body);
  EXPECT_EQ(j["intent_id"], "intent_1");
  EXPECT_EQ(j["user"], "korvel1owner");
  EXPECT_EQ(j["file_root"], "froot");
  EXPECT_EQ(j["storage_status"], "expired");
  EXPECT_EQ(j["access_reason"], "billing_expired");
  // Whole arrays are compared, so an extra, missing or renamed field fails the test, while the
  // order of keys within an object does not matter.
  EXPECT_EQ(j["segments"], json::parse(R"([{"segment_id":3,"segment_root":"sroot",)"
                                       R"("shard_hashes":["h0","h1"]}])"));
  EXPECT_EQ(j["assignments"], json::parse(std::string(R"([{"miner_address":")") + kHex +
                                          R"(","segment_id":3,"shard_index":1,"shard_hash":"h1",)"
                                          R"("shard_size":5000000000}])"));
  EXPECT_EQ(call(net.gatewayUrl(), "GET", "/intents/intent_2").status, 404);
}

TEST(FakeNetworkTest, RouteFaultsCountDown) {
  FakeNetwork net;
  // Two uses are scripted. The first GET takes one, the POST takes none because its method
  // differs, the next GET takes the last, and the final GET gets the normal answer.
  net.failRoute(Face::Gateway, "GET", "/status", HttpAnswer::text(503, "busy"), 2);
  EXPECT_EQ(call(net.gatewayUrl(), "GET", "/status").status, 503);
  EXPECT_EQ(call(net.gatewayUrl(), "POST", "/status").status, 405);  // other methods pass
  EXPECT_EQ(call(net.gatewayUrl(), "GET", "/status").status, 503);
  EXPECT_EQ(call(net.gatewayUrl(), "GET", "/status").status, 200);
  // Requests answered by a fault are recorded too: two 503s and one 200 make three, with the POST
  // left out by the method filter.
  EXPECT_EQ(net.countRequests(Face::Gateway, "GET", "/status"), 3u);
}

TEST(FakeNetworkTest, ChainNodeSpeaksJsonRpc) {
  FakeNetwork net("korvel-mainnet");
  EXPECT_EQ(
      json::parse(call(net.chainRpcUrl(), "GET", "/status").body)["result"]["node_info"]["network"],
      "korvel-mainnet");
  // The reply must echo the request id. -32601 is JSON-RPC's standard "method not found" code.
  const json unknownMethod = json::parse(
      call(net.chainRpcUrl(), "POST", "/", R"({"jsonrpc":"2.0","id":4,"method":"broadcast"})")
          .body);
  EXPECT_EQ(unknownMethod["id"], 4);
  EXPECT_EQ(unknownMethod["error"]["code"], -32601);
  const json unknownPath = json::parse(
      call(
          net.chainRpcUrl(), "POST", "/",
          R"({"jsonrpc":"2.0","id":5,"method":"abci_query","params":{"path":"/x.Query/Y","data":""}})")
          .body);
  // An ABCI failure travels inside a successful JSON-RPC result, so the code is read from
  // result.response and not from error.
  EXPECT_EQ(unknownPath["result"]["response"]["code"], 6);

  // Scripted for one use, so the same query sent twice meets code 3 first and code 0 after, even
  // though this test sets no storage params.
  net.failAbci("/korvel.storage.v1.Query/Params", 3, "slow down", 1);
  const std::string params =
      R"({"jsonrpc":"2.0","id":6,"method":"abci_query","params":{"path":"/korvel.storage.v1.Query/Params","data":""}})";
  EXPECT_EQ(
      json::parse(call(net.chainRpcUrl(), "POST", "/", params).body)["result"]["response"]["code"],
      3);
  EXPECT_EQ(
      json::parse(call(net.chainRpcUrl(), "POST", "/", params).body)["result"]["response"]["code"],
      0);
}

TEST(FakeNetworkTest, MalformedBroadcastDocumentIsRefused) {
  FakeNetwork net;
  const Reply r = call(net.gatewayUrl(), "POST", "/tx/broadcast", R"({"tx_bytes":"%%"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("invalid broadcast document"), std::string::npos);
  // "AAEC" is valid base64 for the bytes 00 01 02, which do not parse as a transaction. This
  // refusal arrives as HTTP 200 with a nonzero code in the body, unlike the 400 for a malformed
  // document.
  const Reply junk = call(net.gatewayUrl(), "POST", "/tx/broadcast",
                          R"({"tx_bytes":"AAEC","signature":"","public_key":""})");
  EXPECT_EQ(junk.status, 200);
  EXPECT_EQ(json::parse(junk.body)["code"], 2);  // not a transaction
}

}  // namespace
}  // namespace korvel::testing
