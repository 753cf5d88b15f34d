// Repair's share of the fake network: the gateway's shard grid of a segment and its relay of
// one shard, and the chain's claim and completion of repair tasks.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_state.h"
#include "util/base64.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::testing {

namespace {

using nlohmann::json;

constexpr int64_t kClaimSeconds = 3600;

std::string endpointOf(const FakeNetwork::State& s, const storagepb::MinerReceipt& r) {
  if (!r.miner_endpoint().empty()) return r.miner_endpoint();
  auto it = s.miners.find(hexToBech32OrSame(r.miner_address()));
  return it == s.miners.end() ? "" : it->second.endpoint();
}

// One plain HTTP/1.0 GET of base + target; status 0 when nothing answered.
HttpAnswer plainGet(const std::string& base, const std::string& target) {
  std::string rest = base;
  if (!rest.starts_with("http://")) return HttpAnswer::text(502, "relay: not an http endpoint");
  rest = rest.substr(7);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  const auto colon = rest.rfind(':');
  const std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : rest.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return HttpAnswer::text(502, "relay: holder does not resolve");
  }
  const int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  const bool connected = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return HttpAnswer::text(502, "relay: holder unreachable");
  }
  const std::string req =
      fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", target, rest);
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const auto headEnd = raw.find("\r\n\r\n");
  int status = 0;
  if (headEnd == std::string::npos || std::sscanf(raw.c_str(), "HTTP/%*s %d", &status) != 1) {
    return HttpAnswer::text(502, "relay: holder sent no answer");
  }
  HttpAnswer a = HttpAnswer::text(status, raw.substr(headEnd + 4));
  a.contentType = "application/octet-stream";
  return a;
}

bool sameHash(std::string a, std::string b) {
  auto norm = [](std::string& s) {
    if (s.starts_with("0x")) s.erase(0, 2);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  norm(a);
  norm(b);
  return a == b;
}

TxResult invalid(std::string log) {
  return {1101, std::move(log) + ": invalid request", "storage"};
}

}  // namespace

std::optional<HttpAnswer> repairGatewayRoute(const FakeNetwork::State& s, const HttpExchange& x) {
  const std::string& p = x.path;
  if (p.starts_with("/intents/") && p.ends_with("/shards")) {
    const std::string id = queryUnescape(p.substr(9, p.size() - 9 - 7));
    const std::string seg = x.param("segment_index");
    json shards = json::array();
    for (const auto& r : s.receipts) {
      if (r.intent_id() != id || (!seg.empty() && std::to_string(r.segment_index()) != seg)) {
        continue;
      }
      shards.push_back(json{{"segment_id", r.segment_index()},
                            {"shard_index", r.shard_index()},
                            {"miner_address", r.miner_address()},
                            {"endpoint", endpointOf(s, r)},
                            {"shard_hash", r.shard_hash()},
                            {"shard_cid", r.shard_cid()},
                            {"shard_size", r.shard_size()},
                            {"committed", true}});
    }
    return HttpAnswer::json(200, json{{"intent_id", id}, {"shards", shards}}.dump());
  }
  if (p.starts_with("/shards/")) {
    const std::string key = queryUnescape(p.substr(8));
    const std::string intent = x.param("intent");
    // Holders in receipt order: the first good copy wins; wrong bytes are passed on only when
    // no holder has better.
    std::optional<HttpAnswer> wrong;
    for (const auto& r : s.receipts) {
      if (r.intent_id() != intent || !sameHash(r.shard_hash(), key)) continue;
      const std::string endpoint = endpointOf(s, r);
      if (endpoint.empty()) continue;
      HttpAnswer a = plainGet(endpoint, fmt::format("/shards/{}.bin?intent={}", key, intent));
      if (a.status != 200) continue;
      if (sameHash(storage::ShardHash(
                       BytesView(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size())),
                   key)) {
        return a;
      }
      wrong = std::move(a);
    }
    if (wrong) return *wrong;
    return HttpAnswer::text(404, "shard not found");
  }
  return std::nullopt;
}

bool applyRepairMessage(FakeNetwork::State& s, const google::protobuf::Any& any,
                        const std::string& sender, std::optional<TxResult>& refusal) {
  using namespace storagepb;
  const std::string& url = any.type_url();
  if (url == "/korvel.storage.v1.MsgClaimRepair") {
    MsgClaimRepair m;
    if (!m.ParseFromString(any.value()) || m.signer() != sender) {
      refusal = TxResult{4, "claim not signed by its signer: unauthorized", "sdk"};
      return true;
    }
    auto it = s.repairTasks.find(m.task_id());
    if (it == s.repairTasks.end()) {
      refusal = invalid(fmt::format("repair task {} not found", m.task_id()));
      return true;
    }
    RepairTask& t = it->second;
    if (t.status() != "pending") {
      refusal = invalid(fmt::format("repair task is {}", t.status()));
      return true;
    }
    t.set_status("claimed");
    t.set_assignee(m.signer());
    t.set_claim_deadline_unix(blockTimeOf(s) + kClaimSeconds);
    // The leaf size: the task's own, else the slot receipt's, else the shard hash's.
    int32_t leafSize = t.proof_leaf_size();
    for (const auto& r : s.receipts) {
      if (leafSize > 0) break;
      if (r.intent_id() == t.intent_id() && r.segment_index() == t.segment_index() &&
          r.shard_index() == t.shard_index()) {
        leafSize = r.leaf_size();
      }
    }
    if (leafSize <= 0) leafSize = static_cast<int32_t>(storage::kShardLeafSize);
    // A fixed draw from the task, the assignee and the claim deadline.
    const int64_t leaves = (t.shard_size() + leafSize - 1) / leafSize;
    uint64_t h = static_cast<uint64_t>(t.claim_deadline_unix());
    for (unsigned char c : t.task_id() + t.assignee()) h = h * 131 + c;
    t.set_proof_leaf_size(leafSize);
    t.set_proof_leaf_index(leaves > 0 ? static_cast<int32_t>(h % static_cast<uint64_t>(leaves))
                                      : 0);
    return true;
  }
  if (url == "/korvel.storage.v1.MsgCompleteRepair") {
    MsgCompleteRepair m;
    if (!m.ParseFromString(any.value()) || m.signer() != sender) {
      refusal = TxResult{4, "completion not signed by its signer: unauthorized", "sdk"};
      return true;
    }
    auto it = s.repairTasks.find(m.task_id());
    if (it == s.repairTasks.end()) {
      refusal = invalid(fmt::format("repair task {} not found", m.task_id()));
      return true;
    }
    RepairTask& t = it->second;
    if (t.status() != "claimed" || t.assignee() != m.signer()) {
      refusal = invalid("repair task is not claimed by the signer");
      return true;
    }
    auto leaf = base64Decode(m.proof_leaf_payload_base64());
    const std::vector<std::string> path(m.proof_merkle_path().begin(), m.proof_merkle_path().end());
    const bool ok = leaf && m.proof_leaf_index() == t.proof_leaf_index() &&
                    static_cast<int64_t>(leaf->size()) ==
                        storage::ExpectedLeafLength(t.proof_leaf_index(), t.proof_leaf_size(),
                                                    t.shard_size()) &&
                    storage::VerifyMerkleProof(t.shard_hash(), storage::HashBytes(*leaf),
                                               t.proof_leaf_index(), path);
    if (!ok) {
      refusal = invalid("repair proof does not verify against the shard hash");
      return true;
    }
    t.set_status("completed");
    t.set_completed_at_unix(blockTimeOf(s));
    MinerReceipt r;
    r.set_intent_id(t.intent_id());
    r.set_miner_address(m.signer());
    r.set_segment_index(t.segment_index());
    r.set_shard_index(t.shard_index());
    r.set_shard_hash(t.shard_hash());
    r.set_shard_cid(t.shard_cid());
    r.set_shard_size(t.shard_size());
    r.set_committed_at_unix(blockTimeOf(s));
    // The slot changes hands.
    std::erase_if(s.receipts, [&](const MinerReceipt& old) {
      return old.intent_id() == r.intent_id() && old.segment_index() == r.segment_index() &&
             old.shard_index() == r.shard_index();
    });
    s.receipts.push_back(r);
    return true;
  }
  return false;
}

std::optional<storagepb::RepairTask> FakeNetwork::repairTask(const std::string& taskId) const {
  std::lock_guard lock(mu_);
  auto it = state_->repairTasks.find(taskId);
  if (it == state_->repairTasks.end()) return std::nullopt;
  return it->second;
}

void FakeNetwork::truncateRepairScanAt(uint32_t offset) {
  std::lock_guard lock(mu_);
  state_->repairScanTruncatedAt = offset;
}

std::vector<storagepb::MinerReceipt> FakeNetwork::receipts() const {
  std::lock_guard lock(mu_);
  return state_->receipts;
}

}  // namespace korvel::testing
