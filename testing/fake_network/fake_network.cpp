/*
 * Runs two loopback HTTP servers, a gateway and a chain node, over one shared state, so that a
 * change made through one face is visible through the other. Tests fill the state and queue faults
 * through the setters. Each request passes through serve, which runs the test's hook, logs the
 * request, tries the injected faults and only then calls the handler of its face. One mutex guards
 * state, logs and faults; the public methods and handlers take it themselves, so it must be free
 * when they are called.
 */
#include "testing/fake_network/fake_network.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "korvel/storage/v1/query.pb.h"
#include "testing/fake_network/fake_state.h"

namespace korvel::testing {

// Zero stands for "not fixed" and falls back to the wall clock in whole seconds, so two calls in
// one broadcast may differ unless a test sets a time.
int64_t blockTimeOf(const FakeNetwork::State& s) {
  if (s.blockTime != 0) return s.blockTime;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The state is built in the initializer list, before the servers whose handlers read it. Those
// handlers capture this, so the object must stay at its address while they exist.
FakeNetwork::FakeNetwork(std::string chainId)
    : chainId_(std::move(chainId)), state_(std::make_unique<State>()) {
  gatewayServer_ = std::make_unique<LoopbackHttpServer>(
      [this](const HttpExchange& x) { return serve(Face::Gateway, x); });
  chainServer_ = std::make_unique<LoopbackHttpServer>(
      [this](const HttpExchange& x) { return serve(Face::ChainNode, x); });
}

// Both servers are stopped while the other members are still alive, because a handler in progress
// uses the mutex, the state and the logs. Do not destroy the network while holding its mutex.
FakeNetwork::~FakeNetwork() {
  gatewayServer_->stop();
  chainServer_->stop();
}

std::string FakeNetwork::gatewayUrl() const { return gatewayServer_->url(); }
std::string FakeNetwork::chainRpcUrl() const { return chainServer_->url(); }

// ---- state ----

void FakeNetwork::addAccount(const std::string& bech32, uint64_t number, uint64_t sequence,
                             math::Int balance) {
  std::lock_guard lock(mu_);
  // Calling this again for an address resets number, sequence and balance but keeps the public key
  // stored by an earlier broadcast.
  FakeAccount& a = state_->accounts[bech32];
  a.number = number;
  a.sequence = sequence;
  a.balance = std::move(balance);
}

std::optional<FakeAccount> FakeNetwork::account(const std::string& bech32) const {
  std::lock_guard lock(mu_);
  auto it = state_->accounts.find(bech32);
  if (it == state_->accounts.end()) return std::nullopt;
  return it->second;
}

void FakeNetwork::setBalance(const std::string& bech32, math::Int balance) {
  std::lock_guard lock(mu_);
  // An unknown address gets an account on the spot, with its other fields at their defaults, so a
  // broadcast from it no longer fails as an unknown address.
  state_->accounts[bech32].balance = std::move(balance);
}

void FakeNetwork::setMiner(const storagepb::Miner& miner) {
  std::lock_guard lock(mu_);
  // Replaces the whole record under the address the message itself carries. To change one field,
  // read the miner, edit the copy and set it back.
  state_->miners[miner.miner_address()] = miner;
}

std::optional<storagepb::Miner> FakeNetwork::miner(const std::string& bech32) const {
  std::lock_guard lock(mu_);
  auto it = state_->miners.find(bech32);
  if (it == state_->miners.end()) return std::nullopt;
  return it->second;
}

void FakeNetwork::addChallenge(const storagepb::Challenge& challenge) {
  std::lock_guard lock(mu_);
  // Ids are not checked for duplicates. A proof settles the first challenge with its id, and a
  // second one with the same id stays pending.
  state_->challenges.push_back(challenge);
}

std::vector<storagepb::Challenge> FakeNetwork::pendingChallenges() const {
  std::lock_guard lock(mu_);
  // A copy in the order the challenges were added. A challenge leaves the list when its proof is
  // accepted, not when its deadline passes.
  return state_->challenges;
}

std::vector<storagepb::Proof> FakeNetwork::acceptedProofs() const {
  std::lock_guard lock(mu_);
  // Holds the proofs as stored, in order of acceptance, with intent id, success flag and
  // submission time set by the broadcast route.
  return state_->proofs;
}

void FakeNetwork::setCheckProofs(bool check) {
  std::lock_guard lock(mu_);
  state_->checkProofs = check;
}

void FakeNetwork::setRewards(const storagepb::MiningRewards& rewards) {
  std::lock_guard lock(mu_);
  state_->rewards[rewards.miner_address()] = rewards;
}

std::optional<storagepb::MiningRewards> FakeNetwork::rewards(const std::string& bech32) const {
  std::lock_guard lock(mu_);
  auto it = state_->rewards.find(bech32);
  if (it == state_->rewards.end()) return std::nullopt;
  return it->second;
}

void FakeNetwork::setIntent(const storagepb::Intent& intent) {
  std::lock_guard lock(mu_);
  state_->intents[intent.intent_id()] = intent;
}

void FakeNetwork::addReceipt(const storagepb::MinerReceipt& receipt) {
  std::lock_guard lock(mu_);
  state_->receipts.push_back(receipt);
}

void FakeNetwork::addDeleteTask(const storagepb::DeleteTask& task) {
  std::lock_guard lock(mu_);
  state_->deleteTasks[task.task_id()] = task;
}

std::optional<storagepb::DeleteTask> FakeNetwork::deleteTask(const std::string& taskId) const {
  std::lock_guard lock(mu_);
  auto it = state_->deleteTasks.find(taskId);
  if (it == state_->deleteTasks.end()) return std::nullopt;
  return it->second;
}

void FakeNetwork::addRepairTask(const storagepb::RepairTask& task) {
  std::lock_guard lock(mu_);
  state_->repairTasks[task.task_id()] = task;
}

void FakeNetwork::setAgentKey(const std::string& address,
                              const ::korvel::agentkey::v1::AgentKey& key) {
  std::lock_guard lock(mu_);
  state_->agentKeys[address] = key;
}

void FakeNetwork::setStorageParams(const storagepb::Params& params) {
  std::lock_guard lock(mu_);
  state_->params = params;
}

void FakeNetwork::setUploadPlan(const std::string& intentId, std::string planJson) {
  std::lock_guard lock(mu_);
  // The text is served back as it stands and is not parsed here, so a malformed plan shows up only
  // in the client.
  state_->uploadPlans[intentId] = std::move(planJson);
}

void FakeNetwork::setGatewayUploadAnswer(int status, std::string body) {
  std::lock_guard lock(mu_);
  state_->uploadStatus = status;
  state_->uploadBody = std::move(body);
}

void FakeNetwork::setRelayAddrs(std::vector<std::string> addrs) {
  std::lock_guard lock(mu_);
  state_->relayAddrs = std::move(addrs);
}

void FakeNetwork::setMiningParamsJson(std::string j) {
  std::lock_guard lock(mu_);
  state_->miningParamsJson = std::move(j);
}

void FakeNetwork::setBaseFeeWei(std::string text) {
  std::lock_guard lock(mu_);
  // This is only the figure the gateway's fee market route reports. The chain node reports
  // minGasPriceScaled, and broadcasts are judged by minFeePerGas. The three are independent, so a
  // test that wants a consistent price must set each of them.
  state_->baseFeeWei = std::move(text);
}

void FakeNetwork::setMinGasPriceScaled(std::string text) {
  std::lock_guard lock(mu_);
  state_->minGasPriceScaled = std::move(text);
}

void FakeNetwork::setMinFeePerGas(uint64_t weiPerGas) {
  std::lock_guard lock(mu_);
  state_->minFeePerGas = weiPerGas;
}

void FakeNetwork::setRequiredGas(uint64_t gas) {
  std::lock_guard lock(mu_);
  state_->requiredGas = gas;
}

void FakeNetwork::setBlockTime(int64_t unix) {
  std::lock_guard lock(mu_);
  state_->blockTime = unix;
}

// ---- faults and observation ----

void FakeNetwork::scriptBroadcast(BroadcastScript script) {
  std::lock_guard lock(mu_);
  // Scripts queue up and are used one per broadcast, so three of them shape the next three
  // broadcasts in the order given.
  scripts_.push_back(std::move(script));
}

void FakeNetwork::failRoute(Face face, std::string method, std::string pathPrefix,
                            HttpAnswer answer, int times) {
  std::lock_guard lock(mu_);
  // An empty method matches any method, and the prefix is compared with the request target. The
  // count works as in routeFault.
  routeFaults_.push_back(
      {face, std::move(method), std::move(pathPrefix), std::move(answer), times});
}

// Drops route and query faults together, but leaves queued broadcast scripts in place.
void FakeNetwork::clearRouteFaults() {
  std::lock_guard lock(mu_);
  routeFaults_.clear();
  abciFaults_.clear();
}

void FakeNetwork::failAbci(std::string path, uint32_t code, std::string log, int times) {
  std::lock_guard lock(mu_);
  abciFaults_.push_back({std::move(path), code, std::move(log), times});
}

std::vector<BroadcastRecord> FakeNetwork::broadcasts() const {
  std::lock_guard lock(mu_);
  return broadcasts_;
}

std::vector<RequestRecord> FakeNetwork::requests(Face face) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(face);
  return it == requests_.end() ? std::vector<RequestRecord>{} : it->second;
}

// Counts from the request log, which serve fills before it looks at faults, so requests answered
// by an injected fault are included. An empty method counts all methods.
size_t FakeNetwork::countRequests(Face face, const std::string& method,
                                  const std::string& pathPrefix) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(face);
  if (it == requests_.end()) return 0;
  return static_cast<size_t>(
      std::count_if(it->second.begin(), it->second.end(), [&](const auto& r) {
        return (method.empty() || r.method == method) && r.target.starts_with(pathPrefix);
      }));
}

// Expects the caller to hold the mutex. The first match in insertion order wins, even if a later
// fault has a longer prefix. With a count of 2, the first call lowers it to 1 and the second
// removes the fault; zero or less never runs out.
std::optional<HttpAnswer> FakeNetwork::routeFault(Face face, const HttpExchange& x) {
  for (auto it = routeFaults_.begin(); it != routeFaults_.end(); ++it) {
    if (it->face != face || !x.target.starts_with(it->prefix)) continue;
    if (!it->method.empty() && it->method != x.method) continue;
    // Copied first because the erase below destroys the fault that owns the answer.
    HttpAnswer a = it->answer;
    if (it->times > 0 && --it->times == 0) routeFaults_.erase(it);
    return a;
  }
  return std::nullopt;
}

void FakeNetwork::onRequest(RequestHook hook) {
  std::lock_guard lock(mu_);
  requestHook_ = std::move(hook);
}

HttpAnswer FakeNetwork::serve(Face face, const HttpExchange& x) {
  // The hook is copied under the lock but run without it, so it may call the setters and getters
  // here, which lock the mutex themselves. Changes it makes are seen by the request being served,
  // which is not yet in the log at that time.
  RequestHook hook;
  {
    std::lock_guard lock(mu_);
    hook = requestHook_;
  }
  if (hook) hook(face, {x.method, x.target, x.body, x.headers});
  {
    std::lock_guard lock(mu_);
    requests_[face].push_back({x.method, x.target, x.body, x.headers});
    if (auto fault = routeFault(face, x)) return *fault;
  }
  // The lock is released by now because both handlers take it on their own.
  return face == Face::Gateway ? gateway(x) : chainNode(x);
}

// ---- the gateway face ----

HttpAnswer FakeNetwork::gateway(const HttpExchange& x) {
  // Must stay ahead of the lock taken further down, since broadcast locks the mutex itself.
  if (x.method == "POST" && x.path == "/tx/broadcast") return broadcast(x);
  if (x.method == "POST" && x.path == "/upload") {
    std::lock_guard lock(mu_);
    return HttpAnswer::json(state_->uploadStatus, state_->uploadBody);
  }
  if (x.method != "GET") return HttpAnswer::text(405, "method not allowed");

  std::lock_guard lock(mu_);
  State& s = *state_;
  const std::string& p = x.path;

  if (p == "/status") {
    return gatewayStatus(chainId_, s.height);
  }
  if (p == "/params") return HttpAnswer::json(200, s.miningParamsJson);
  if (p == "/fee-market") return gatewayFeeMarket(s.baseFeeWei);
  if (p == "/p2p/relay") return gatewayRelays(s.relayAddrs);

  if (p.starts_with("/miners/")) {
    // Both "/miners/" and "/rewards" are 8 characters long: "/miners/abc/rewards" leaves
    // "abc/rewards", and cutting 8 from the end leaves "abc".
    std::string rest = p.substr(8);
    const bool rewards = rest.ends_with("/rewards");
    if (rewards) rest.resize(rest.size() - 8);
    const std::string addr = hexToBech32OrSame(rest);
    if (rewards) {
      auto it = s.rewards.find(addr);
      // Without a record the answer is built from an empty message, not a 404, and the miner
      // itself is not looked up.
      storagepb::MiningRewards r;
      if (it != s.rewards.end()) r = it->second;
      return gatewayRewards(r);
    }
    auto it = s.miners.find(addr);
    if (it == s.miners.end()) return gatewayNotFound("miner");
    return gatewayMiner(it->second);
  }

  if (p.starts_with("/accounts/")) {
    const std::string asked = p.substr(10);
    const std::string addr = hexToBech32OrSame(asked);
    auto it = s.accounts.find(addr);
    if (it == s.accounts.end()) return gatewayNotFound("account");
    // The lookup uses the converted address, but the answer is given the address as the client
    // wrote it.
    return gatewayAccount(asked, it->second.number, it->second.sequence, it->second.balance);
  }

  if (p == "/challenges") {
    const std::string miner = hexToBech32OrSame(x.param("miner"));
    storagepb::QueryChallengesResponse out;
    for (const auto& c : s.challenges) {
      // When the converted parameter is empty, no filter applies. Challenges flagged as expired or
      // past their deadline are listed too, although a proof for them would be refused.
      if (miner.empty() || c.miner_address() == miner) *out.add_challenges() = c;
    }
    return gatewayChallenges(out);
  }

  if (p.starts_with("/txs/") && p.ends_with("/result")) {
    // Takes off the 5 characters of "/txs/" and the 7 of "/result": "/txs/AB12/result" has 16
    // characters, so 4 remain and the hash is "AB12". The lookup is case sensitive.
    const std::string hash = p.substr(5, p.size() - 5 - 7);
    auto it = s.txResults.find(hash);
    if (it == s.txResults.end()) return gatewayNotFound("tx");
    return gatewayTxResult(hash, it->second.code, it->second.codespace, it->second.log);
  }

  // Asked before the intent route, which takes everything after "/intents/" as the id, slashes
  // included, and would answer a longer path with a 404.
  if (auto a = repairGatewayRoute(s, x)) return *a;
  if (p.starts_with("/intents/")) {
    const std::string id = p.substr(9);
    auto it = s.intents.find(id);
    if (it == s.intents.end()) return gatewayNotFound("intent");
    return HttpAnswer::json(200, gatewayIntentRecord(it->second).dump());
  }

  if (p == "/delete-tasks") {
    const auto listing = DeleteTaskListing::of(x);
    // All matches are collected in map order and handed on together with the listing; nothing is
    // cut off in this loop.
    std::vector<storagepb::DeleteTask> matching;
    for (const auto& [id, t] : s.deleteTasks) {
      if (listing.matches(t)) matching.push_back(t);
    }
    return gatewayDeleteTasks(listing, matching);
  }

  if (p == "/upload/plan") {
    auto it = s.uploadPlans.find(x.param("intent"));
    if (it == s.uploadPlans.end()) return gatewayNotFound("upload plan");
    return HttpAnswer::json(200, it->second);
  }

  return HttpAnswer::text(404, "404 page not found");
}

}  // namespace korvel::testing
