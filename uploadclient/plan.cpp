#include "uploadclient/plan.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace korvel::uploadclient {

namespace {

using nlohmann::json;

// The member's value for reading, or null when absent or null.
const json* member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> readString(const json& obj, const char* name, std::string& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return failf("json: {} is not a string", name);
  out = v->get<std::string>();
  return {};
}

Result<void> readBool(const json& obj, const char* name, bool& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return failf("json: {} is not a boolean", name);
  out = v->get<bool>();
  return {};
}

template <class Int>
Result<void> readInt(const json& obj, const char* name, Int& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return failf("json: {} is out of range", name);
    }
    out = static_cast<Int>(u);
    return {};
  }
  if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      return failf("json: {} is negative", name);
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        return failf("json: {} is out of range", name);
      }
      out = static_cast<Int>(i);
      return {};
    }
  }
  return failf("json: {} is not an integer", name);
}

Result<void> readStrings(const json& obj, const char* name, std::vector<std::string>& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_array()) return failf("json: {} is not a list", name);
  for (const auto& e : *v) {
    if (!e.is_string()) return failf("json: {} holds a value that is not a string", name);
    out.push_back(e.get<std::string>());
  }
  return {};
}

Result<PlanShard> decodeShard(const json& obj) {
  if (!obj.is_object()) return fail("json: a shard is not an object");
  PlanShard s;
  Result<void> steps[] = {
      readInt(obj, "segment_id", s.SegmentID),
      readString(obj, "segment_root", s.SegmentRoot),
      readInt(obj, "shard_index", s.ShardIndex),
      readString(obj, "shard_hash", s.ShardHash),
      readInt(obj, "shard_size", s.ShardSize),
      readString(obj, "miner", s.Miner),
      readString(obj, "miner_evm", s.MinerEVM),
      readString(obj, "peer_id", s.PeerID),
      readStrings(obj, "direct_addrs", s.DirectAddrs),
      readStrings(obj, "local_addrs", s.LocalAddrs),
      readStrings(obj, "public_addrs", s.PublicAddrs),
      readStrings(obj, "relay_addrs", s.RelayAddrs),
      readStrings(obj, "transports", s.Transports),
      readStrings(obj, "paths", s.Paths),
      readBool(obj, "auth_ready", s.AuthReady),
  };
  for (auto& r : steps) {
    if (!r) return fail(r.error());
  }
  return s;
}

}  // namespace

Result<Plan> decodePlan(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return failf("invalid JSON: {}", e.what());
  }
  if (!doc.is_object()) return fail("json: the plan is not an object");
  Plan p;
  Result<void> steps[] = {
      readString(doc, "intent_id", p.IntentID), readString(doc, "user", p.User),
      readString(doc, "file_root", p.FileRoot), readInt(doc, "chain_id", p.ChainID),
      readStrings(doc, "relays", p.Relays),
  };
  for (auto& r : steps) {
    if (!r) return fail(r.error());
  }
  if (const json* auth = member(doc, "auth")) {
    if (!auth->is_object()) return fail("json: auth is not an object");
    if (auto r = readString(*auth, "verifying_contract", p.Auth.VerifyingContract); !r)
      return fail(r.error());
    if (auto r = readInt(*auth, "max_validity_seconds", p.Auth.MaxValidity); !r)
      return fail(r.error());
  }
  if (const json* shards = member(doc, "shards")) {
    if (!shards->is_array()) return fail("json: shards is not a list");
    for (const auto& s : *shards) {
      auto shard = decodeShard(s);
      if (!shard) return fail(shard.error());
      p.Shards.push_back(*std::move(shard));
    }
  }
  return p;
}

}  // namespace korvel::uploadclient
