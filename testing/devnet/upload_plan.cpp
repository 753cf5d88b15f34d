/*
 * Joins an intent's shard assignments with the miners' records and the segment roots, and returns
 * the result as JSON text. Two lookup maps are built first, then each assignment becomes one
 * entry, in the intent's order. An assignment whose miner has no record still gets its entry, with
 * an empty peer id and empty address lists.
 */
#include "testing/devnet/upload_plan.h"

#include <map>

#include <nlohmann/json.hpp>

#include "testing/gateway_wire/gateway_records.h"

namespace korvel::testing {

using nlohmann::json;

std::string uploadPlanJson(const ::korvel::storage::v1::Intent& intent,
                           const std::vector<::korvel::storage::v1::Miner>& miners,
                           uint64_t evmChainId, const std::vector<std::string>& relays) {
  // Holds pointers into miners, which outlives the map; if an address occurs twice, the later
  // record wins.
  std::map<std::string, const ::korvel::storage::v1::Miner*> byAddress;
  for (const auto& m : miners) byAddress[m.miner_address()] = &m;
  std::map<int32_t, std::string> segmentRoots;
  for (const auto& s : intent.segments()) segmentRoots[s.index()] = s.root();

  json shards = json::array();
  for (const auto& a : intent.assignments()) {
    json direct = json::array();
    // Both lists start as arrays so that a miner without addresses gives [] and not null.
    json relayed = json::array();
    std::string peerId;
    if (auto it = byAddress.find(a.miner_address()); it != byAddress.end()) {
      peerId = it->second->peer_id();
      for (const auto& addr : it->second->peer_addrs()) {
        (addr.find("/p2p-circuit") != std::string::npos ? relayed : direct).push_back(addr);
      }
    }
    // A segment index that the intent does not list gives an empty segment_root, since operator[]
    // inserts an empty string for it.
    shards.push_back({{"segment_id", a.segment_index()},
                      {"segment_root", segmentRoots[a.segment_index()]},
                      {"shard_index", a.shard_index()},
                      {"shard_hash", a.shard_hash()},
                      {"shard_size", a.shard_size()},
                      {"miner", a.miner_address()},
                      {"miner_evm", lowerHexOrSame(a.miner_address())},
                      {"peer_id", peerId},
                      {"direct_addrs", direct},
                      {"relay_addrs", relayed},
                      {"auth_ready", !a.shard_hash().empty()}});
  }
  return json{{"intent_id", intent.intent_id()},
              {"user", intent.user()},
              {"file_root", intent.file_root()},
              {"chain_id", evmChainId},
              {"relays", relays},
              {"shards", std::move(shards)}}
      .dump();
}

}  // namespace korvel::testing
