/*
 * Answers an HTTP request from the state of a running devnet, choosing the route by method and
 * path. Module records are fetched through one helper that asks the storage module's queries, then
 * shaped by the gateway_wire helpers or patched as JSON. Two routes go on to a miner's endpoint:
 * the shard relay and the fallback upload, both after the endpoint has been rewritten for this
 * machine. Nothing is kept here between requests; the chain behind the Devnet holds the state.
 * Route order matters where one path prefix covers another.
 */
#include "testing/devnet/devnet_gateway.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "config/network_preset.h"
#include "korvel/storage/v1/query.pb.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet/upload_plan.h"
#include "testing/gateway_wire/gateway_records.h"
#include "testing/gateway_wire/shard_relay.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/endpoints.h"

namespace korvel::testing {

namespace {

using nlohmann::json;
namespace v1 = ::korvel::storage::v1;

constexpr std::string_view kQuery = "/korvel.storage.v1.Query/";

// A failed query comes back as nullopt and its error text is dropped, so a caller cannot tell a
// missing record from a query that broke. Each caller picks its own answer for that: 404, 502 or
// an empty record.
template <class Resp, class Req>
std::optional<Resp> ask(const Devnet& net, std::string_view method, const Req& req) {
  auto r = net.query<Resp>(std::string(kQuery) + std::string(method), req);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<v1::Miner> minerOf(const Devnet& net, const std::string& address) {
  v1::QueryMinerRequest req;
  req.set_miner_address(address);
  auto r = ask<v1::QueryMinerResponse>(net, "Miner", req);
  if (!r) return std::nullopt;
  return r->miner();
}

std::optional<v1::Intent> intentOf(const Devnet& net, const std::string& id) {
  v1::QueryIntentRequest req;
  req.set_intent_id(id);
  auto r = ask<v1::QueryIntentResponse>(net, "Intent", req);
  if (!r) return std::nullopt;
  return r->intent();
}

// A failed query reads as no receipts, so the shard listing then answers with an empty array
// rather than an error.
std::vector<v1::MinerReceipt> receiptsOf(const Devnet& net, const std::string& intentId) {
  v1::QueryReceiptsRequest req;
  req.set_intent_id(intentId);
  auto r = ask<v1::QueryReceiptsResponse>(net, "Receipts", req);
  if (!r) return {};
  return {r->receipts().begin(), r->receipts().end()};
}

// A registered endpoint as this machine reaches it.
std::string reachable(const Devnet& net, std::string endpoint) {
  // The scheme is put in front before the host is looked up, so a bare "host:port" and a full URL
  // take the same way through the code below.
  if (endpoint.find("://") == std::string::npos) endpoint = "http://" + endpoint;
  const std::string host = ::korvel::storage::endpointHost(endpoint);
  if (!host.empty() && net.options().loopbackHosts.contains(host)) {
    const auto at = endpoint.find(host);
    endpoint.replace(at, host.size(), "127.0.0.1");
  }
  return endpoint;
}

// The endpoint written in the receipt wins over the miner's registered one. The result is empty
// when the receipt has none and the miner cannot be found.
std::string endpointOf(const Devnet& net, const v1::MinerReceipt& r) {
  if (!r.miner_endpoint().empty()) return reachable(net, r.miner_endpoint());
  auto m = minerOf(net, hexToBech32OrSame(r.miner_address()));
  return m ? reachable(net, m->endpoint()) : "";
}

// The storage parameters in the gateway's form: 64-bit integers as numbers.
std::optional<json> paramsJson(const Devnet& net) {
  auto r = ask<v1::QueryParamsResponse>(net, "Params", v1::QueryParamsRequest{});
  if (!r) return std::nullopt;
  // The proto3 JSON mapping writes 64-bit integers as quoted strings; the second pass needs the
  // message beside the parsed document to know which fields to turn into numbers.
  json j = json::parse(protoJson(r->params()));
  unquoteInt64Fields(r->params(), j);
  return j;
}

HttpAnswer account(Devnet& net, const std::string& asked) {
  auto address = chain::accAddressFromBech32(hexToBech32OrSame(asked));
  if (!address) return gatewayNotFound("account");
  auto view = net.queryView();
  auto a = net.accounts().get(view.ctx, *address);
  if (!a) return gatewayNotFound("account");
  const auto balance = net.bank().GetBalance(view.ctx, *address, net.options().denom);
  return gatewayAccount(asked, a->account_number(), a->sequence(), balance.amount);
}

// Open challenges of the miner that no proof has answered yet.
HttpAnswer pendingChallenges(Devnet& net, const std::string& miner) {
  v1::QueryChallengesRequest req;
  req.set_miner_address(miner);
  req.set_only_open(true);
  auto all = ask<v1::QueryChallengesResponse>(net, "Challenges", req);
  if (!all) return HttpAnswer::json(502, json{{"error", "challenge query failed"}}.dump());
  v1::QueryChallengesResponse out;
  auto view = net.queryView();
  for (const auto& c : all->challenges()) {
    // The query's open filter is not enough by itself: a challenge can still be listed as open
    // when its proof is already stored, and the miner should not be asked for it again.
    if (!::korvel::storage::HasProof(net.storageKeeper(), view.ctx, c.challenge_id())) {
      *out.add_challenges() = c;
    }
  }
  return gatewayChallenges(out);
}

HttpAnswer deleteTasks(const Devnet& net, const HttpExchange& x) {
  const auto listing = DeleteTaskListing::of(x);
  std::vector<v1::DeleteTask> matching;
  v1::QueryDeleteTasksRequest req;
  req.set_miner_address(listing.miner);
  req.set_status(listing.status);
  req.set_limit(1000);
  // Offsets run from 0 to 5000 in steps of 1000, so at most six pages or 6000 tasks are read. The
  // listing's own match is applied to what the pages return, after the query's miner and status
  // filter.
  for (uint32_t offset = 0; offset <= 5000; offset += 1000) {
    req.set_offset(offset);
    auto page = ask<v1::QueryDeleteTasksResponse>(net, "DeleteTasks", req);
    if (!page) return HttpAnswer::json(502, json{{"error", "delete task query failed"}}.dump());
    for (const auto& t : page->tasks()) {
      if (listing.matches(t)) matching.push_back(t);
    }
    if (page->tasks_size() < 1000 || page->truncated()) break;
  }
  return gatewayDeleteTasks(listing, matching);
}

HttpAnswer segmentShards(const Devnet& net, const HttpExchange& x) {
  // Cuts the id from between "/intents/" (9 characters) and "/shards" (7):
  // "/intents/intent_7/shards" has 24 characters, which leaves the 8 of "intent_7".
  const std::string id = queryUnescape(x.path.substr(9, x.path.size() - 9 - 7));
  const std::string seg = x.param("segment_index");
  json shards = json::array();
  for (const auto& r : receiptsOf(net, id)) {
    // An empty segment_index lists the shards of every segment. The comparison is on text, so "1"
    // matches segment 1 and "01" does not.
    if (!seg.empty() && std::to_string(r.segment_index()) != seg) continue;
    shards.push_back(gatewayShardEntry(r, endpointOf(net, r)));
  }
  return gatewaySegmentShards(id, std::move(shards));
}

HttpAnswer relayCopy(const Devnet& net, const HttpExchange& x) {
  const std::string intent = x.param("intent");
  std::vector<std::pair<std::string, std::string>> holders;
  for (const auto& r : receiptsOf(net, intent))
    holders.emplace_back(endpointOf(net, r), r.shard_hash());
  return relayShard(queryUnescape(x.path.substr(8)), intent, holders);
}

HttpAnswer uploadPlan(const Devnet& net, const HttpExchange& x) {
  auto intent = intentOf(net, x.param("intent"));
  if (!intent) return gatewayNotFound("upload plan");
  std::vector<v1::Miner> miners;
  std::set<std::string> seen;
  for (const auto& a : intent->assignments()) {
    // A miner that holds several slots of the intent is looked up and listed once. One whose
    // record cannot be read is left out of the plan.
    if (!seen.insert(a.miner_address()).second) continue;
    if (auto m = minerOf(net, a.miner_address())) miners.push_back(*m);
  }
  const uint64_t evm = config::ForChainID(net.chainId()).evmChainID;
  return HttpAnswer::json(200, uploadPlanJson(*intent, miners, evm, net.options().relayAddrs));
}

// The fallback road: the upload document goes on, with its authorization headers, to the miner
// the chain assigned for its slot.
HttpAnswer fallbackUpload(const Devnet& net, const HttpExchange& x) {
  // With exceptions off, malformed JSON parses to a discarded value, which is not an object and so
  // ends in the 400 below.
  const json doc = json::parse(x.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object())
    return HttpAnswer::json(400, json{{"error", "invalid upload document"}}.dump());
  auto intent = intentOf(net, doc.value("intent_id", ""));
  if (!intent) return gatewayNotFound("intent");
  // A missing index becomes -1, which matches no slot counted from zero, so such a document ends
  // at the "assignment" 404.
  const int seg = doc.value("segment_id", -1);
  const int idx = doc.value("shard_index", -1);
  for (const auto& a : intent->assignments()) {
    if (a.segment_index() != seg || a.shard_index() != idx) continue;
    auto m = minerOf(net, a.miner_address());
    if (!m || m->endpoint().empty()) return gatewayNotFound("miner endpoint");
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    for (const auto& [name, value] : x.headers) {
      // The prefix test is case-sensitive and so counts on header names in lower case. Other
      // headers of the caller are not passed on.
      if (name.starts_with("x-korvel-upload-")) headers.emplace_back(name, value);
    }
    // The body goes on exactly as received, not written anew from the parsed document, and the
    // miner's answer becomes the gateway's.
    return plainHttpRequest("POST", reachable(net, m->endpoint()), "/upload", headers, x.body);
  }
  return gatewayNotFound("assignment");
}

}  // namespace

HttpAnswer serveDevnetGateway(Devnet& net, const HttpExchange& x) {
  const std::string& p = x.path;
  if (x.method == "POST" && p == "/tx/broadcast") return net.broadcast(x.body);
  if (x.method == "POST" && p == "/upload") return fallbackUpload(net, x);
  // The two POST routes are settled above, so the rest of the function deals with GET alone.
  if (x.method != "GET") return HttpAnswer::text(405, "method not allowed");

  if (p == "/status") {
    // The status object carries the chain's parameters, as the daemon's status report reads.
    HttpAnswer a = gatewayStatus(net.chainId(), net.height());
    // If the parameters cannot be read, the status still goes out without them, whereas "/params"
    // answers 502.
    json j = json::parse(a.body);
    if (auto params = paramsJson(net)) j["params"] = std::move(*params);
    a.body = j.dump();
    return a;
  }
  if (p == "/params") {
    auto params = paramsJson(net);
    if (!params) return HttpAnswer::json(502, json{{"error", "params query failed"}}.dump());
    return HttpAnswer::json(200, params->dump());
  }
  if (p == "/fee-market") return gatewayFeeMarket(std::to_string(net.accounts().minGasPriceWei()));
  if (p == "/p2p/relay") return gatewayRelays(net.options().relayAddrs);
  if (p.starts_with("/miners/")) {
    // "/miners/" and "/rewards" are 8 characters each: "/miners/0xab/rewards" leaves
    // "0xab/rewards" and then "0xab".
    std::string rest = p.substr(8);
    const bool rewards = rest.ends_with("/rewards");
    if (rewards) rest.resize(rest.size() - 8);
    const std::string address = hexToBech32OrSame(rest);
    if (rewards) {
      v1::QueryMiningRewardsRequest req;
      req.set_miner_address(address);
      auto r = ask<v1::QueryMiningRewardsResponse>(net, "MiningRewards", req);
      // A failed rewards query gives an empty record, so the answer shows zero totals instead of a
      // 404.
      const v1::MiningRewards rewards = r ? r->rewards() : v1::MiningRewards{};
      HttpAnswer a = gatewayRewards(rewards);
      // The totals under the gateway's own names too, which the daemon's -rewards prints.
      json j = json::parse(a.body);
      auto wei = [](const std::string& s) { return s.empty() ? std::string("0") : s; };
      j["total_earned_wei"] = wei(rewards.total_earned());
      j["total_released_wei"] = wei(rewards.total_released());
      a.body = j.dump();
      return a;
    }
    auto m = minerOf(net, address);
    if (!m) return gatewayNotFound("miner");
    HttpAnswer a = gatewayMiner(*m);
    // The gateway's judgement of whether placement may pick the miner now.
    auto params = ask<v1::QueryParamsResponse>(net, "Params", v1::QueryParamsRequest{});
    if (params) {
      json j = json::parse(a.body);
      // Judged at the chain's own time, not the wall clock. The field is absent when the
      // parameters cannot be read.
      j["eligible"] = ::korvel::storage::MinerAssignmentEligibleAt(
          net.timeUnix(), params->params().miner_announce_ttl_seconds(), *m);
      a.body = j.dump();
    }
    return a;
  }
  if (p.starts_with("/accounts/")) return account(net, p.substr(10));
  if (p == "/challenges") return pendingChallenges(net, hexToBech32OrSame(x.param("miner")));
  if (p.starts_with("/txs/") && p.ends_with("/result")) {
    const std::string hash = p.substr(5, p.size() - 5 - 7);
    auto o = net.txOutcome(hash);
    if (!o) return gatewayNotFound("tx");
    return gatewayTxResult(hash, o->code, o->codespace, o->log);
  }
  // Must stand before the plain "/intents/" route, which would otherwise take "intent_7/shards" as
  // an intent id.
  if (p.starts_with("/intents/") && p.ends_with("/shards")) return segmentShards(net, x);
  if (p.starts_with("/intents/")) {
    auto intent = intentOf(net, p.substr(9));
    if (!intent) return gatewayNotFound("intent");
    return HttpAnswer::json(200, gatewayIntentRecord(*intent).dump());
  }
  if (p.starts_with("/shards/")) return relayCopy(net, x);
  if (p == "/delete-tasks") return deleteTasks(net, x);
  if (p == "/upload/plan") return uploadPlan(net, x);
  return HttpAnswer::text(404, "404 page not found");
}

}  // namespace korvel::testing
