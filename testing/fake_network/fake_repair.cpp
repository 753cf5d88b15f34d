// Repair's share of the fake network: the gateway's shard grid of a segment and its relay of
// one shard, and the chain's claim and completion of repair tasks.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_state.h"
#include "testing/gateway_wire/shard_relay.h"
#include "util/base64.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::testing {

namespace {

using nlohmann::json;

// Added to the block time to give the claim deadline. The deadline also seeds the leaf draw, so
// changing this value can change which leaf is drawn.
constexpr int64_t kClaimSeconds = 3600;

// The receipt's own endpoint wins, then the one its miner registered, looked up by bech32
// whichever address form the receipt holds; with neither, the result is empty. Receipts made by a
// completed repair carry no endpoint and rely on the miner lookup.
std::string endpointOf(const FakeNetwork::State& s, const storagepb::MinerReceipt& r) {
  if (!r.miner_endpoint().empty()) return r.miner_endpoint();
  auto it = s.miners.find(hexToBech32OrSame(r.miner_address()));
  return it == s.miners.end() ? "" : it->second.endpoint();
}

// Adds the suffix itself, so callers pass the bare reason: "repair task r1 not found" becomes
// "repair task r1 not found: invalid request".
TxResult invalid(std::string log) {
  return {1101, std::move(log) + ": invalid request", "storage"};
}

}  // namespace

// An empty optional means the path is not one of repair's, leaving the caller to try other routes.
// It reads the shared state without locking, so the caller must hold the fake's mutex.
std::optional<HttpAnswer> repairGatewayRoute(const FakeNetwork::State& s, const HttpExchange& x) {
  const std::string& p = x.path;
  if (p.starts_with("/intents/") && p.ends_with("/shards")) {
    // 9 and 7 are the lengths of "/intents/" and "/shards": "/intents/a%20b/shards" has 21
    // characters, so the 5 in between are taken and unescaped to "a b".
    const std::string id = queryUnescape(p.substr(9, p.size() - 9 - 7));
    const std::string seg = x.param("segment_index");
    json shards = json::array();
    for (const auto& r : s.receipts) {
      // The segment is compared as text, so "3" matches segment 3 but "03" does not. An absent or
      // empty parameter lists all segments of the intent.
      if (r.intent_id() != id || (!seg.empty() && std::to_string(r.segment_index()) != seg)) {
        continue;
      }
      shards.push_back(gatewayShardEntry(r, endpointOf(s, r)));
    }
    return gatewaySegmentShards(id, std::move(shards));
  }
  if (p.starts_with("/shards/")) {
    const std::string intent = x.param("intent");
    std::vector<std::pair<std::string, std::string>> holders;
    for (const auto& r : s.receipts) {
      // Every holder in the intent is offered with its shard hash; matching against the requested
      // key is left to relayShard.
      if (r.intent_id() == intent) holders.emplace_back(endpointOf(s, r), r.shard_hash());
    }
    return relayShard(queryUnescape(p.substr(8)), intent, holders);
  }
  return std::nullopt;
}

// Returns true when the message is one of repair's, whether applied or refused, and false when it
// is for another handler; a refusal is told by the optional being set. Each branch finishes its
// checks before it changes the state, so a refused message leaves the task and receipts as they
// were.
bool applyRepairMessage(FakeNetwork::State& s, const google::protobuf::Any& any,
                        const std::string& sender, std::optional<TxResult>& refusal) {
  using namespace storagepb;
  const std::string& url = any.type_url();
  if (url == "/korvel.storage.v1.MsgClaimRepair") {
    MsgClaimRepair m;
    // Undecodable bytes and a signer other than the transaction's sender get the same refusal.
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
    // A second claim stops here with "repair task is claimed", so the first assignee and the drawn
    // leaf stay in place.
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
      // Stops at the first positive size; a receipt for the slot with no leaf size lets the search
      // go on.
      if (leafSize > 0) break;
      if (r.intent_id() == t.intent_id() && r.segment_index() == t.segment_index() &&
          r.shard_index() == t.shard_index()) {
        leafSize = r.leaf_size();
      }
    }
    if (leafSize <= 0) leafSize = static_cast<int32_t>(storage::kShardLeafSize);
    // A fixed draw from the task, the assignee and the claim deadline.
    const int64_t leaves = (t.shard_size() + leafSize - 1) / leafSize;
    // The leaf count above rounds up: 2500 bytes in 1024-byte leaves make 3. The hash is unsigned
    // so that its overflow wraps, and the same task, assignee and deadline give the same leaf.
    uint64_t h = static_cast<uint64_t>(t.claim_deadline_unix());
    for (unsigned char c : t.task_id() + t.assignee()) h = h * 131 + c;
    // The resolved size is stored in the task because completion judges the proof with it.
    t.set_proof_leaf_size(leafSize);
    // A shard of size 0 has no leaves; the test avoids a modulo by zero and settles on index 0.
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
    // The order matters: a payload that is not valid base64 leaves the optional empty, and testing
    // it first keeps the later terms from dereferencing it. The proof must be for the leaf drawn
    // at the claim, with the length expected there, and its hash must lead to the shard hash along
    // the path.
    const bool ok = leaf && m.proof_leaf_index() == t.proof_leaf_index() &&
                    static_cast<int64_t>(leaf->size()) ==
                        storage::ExpectedLeafLength(t.proof_leaf_index(), t.proof_leaf_size(),
                                                    t.shard_size()) &&
                    storage::VerifyMerkleProof(t.shard_hash(), storage::HashBytes(*leaf),
                                               t.proof_leaf_index(), path);
    // The task stays claimed after a failed proof, so the assignee can submit another.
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
    // Added after the erase, since the new receipt names the same slot and would be removed with
    // the old ones.
    s.receipts.push_back(r);
    return true;
  }
  return false;
}

// Hands out a copy made under the lock, so the caller can inspect it while the server threads go
// on changing the task.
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
