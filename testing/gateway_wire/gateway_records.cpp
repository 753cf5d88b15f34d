/*
 * Turns storage records and plain values into the JSON answers a gateway client reads. Some
 * records go through proto-JSON and are then adjusted, with 64-bit members made numbers or a wei
 * member added, while intents, delete tasks and shard entries are built member by member because
 * their names differ from the schema's. Address helpers convert between bech32 and "0x" forms and
 * hand back unchanged what they cannot convert. The functions keep no state, so filtering and
 * choosing records is up to the caller, helped by DeleteTaskListing.
 */
#include "testing/gateway_wire/gateway_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/codec.h"
#include "config/address.h"

namespace korvel::testing {

using nlohmann::json;

std::string protoJson(const google::protobuf::Message& m) {
  auto j = chain::toJson(m);
  return j ? *j : "{}";
}

// Proto-JSON writes 64-bit integers as texts, so "42" becomes 42 here. The message's descriptor
// tells which members to convert; a text member that merely looks like a number, such as a stake,
// stays a text. Only the top level of j is touched, not nested messages.
void unquoteInt64Fields(const google::protobuf::Message& m, json& j) {
  using google::protobuf::FieldDescriptor;
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) continue;
    const auto t = f->cpp_type();
    const bool wide = t == FieldDescriptor::CPPTYPE_INT64 || t == FieldDescriptor::CPPTYPE_UINT64;
    if (!wide) continue;
    // The printer may use either the schema's name or the camel-case one, so both are tried. Where
    // the two are equal, the second round finds a number already and skips it. Members left out of
    // the JSON are not added.
    for (const std::string& name : {f->name(), f->json_name()}) {
      auto it = j.find(name);
      if (it == j.end() || !it->is_string()) continue;
      const std::string text = it->get<std::string>();
      // Signed and unsigned are parsed apart: negative values need the first, and values above the
      // signed maximum need the second.
      if (t == FieldDescriptor::CPPTYPE_INT64) {
        *it = std::stoll(text);
      } else {
        *it = std::stoull(text);
      }
    }
  }
}

std::string hexToBech32OrSame(const std::string& address) {
  if (address.starts_with("0x") || address.starts_with("0X")) {
    // A "0x" text that is not a valid address falls through and is returned as given, so a caller
    // comparing addresses gets a mismatch rather than an error.
    if (auto b = config::LegacyAddressToBech32(address)) return *b;
  }
  return address;
}

std::string lowerHexOrSame(const std::string& bech32) {
  auto hex = config::Bech32ToLegacyAddress(bech32);
  if (!hex) return bech32;
  // The result is lowered because the converter's letter case is not relied on; clients can then
  // compare these addresses as plain texts.
  std::string out = *hex;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

HttpAnswer gatewayNotFound(const std::string& what) {
  return HttpAnswer::json(404, json{{"error", what + " not found"}}.dump());
}

HttpAnswer gatewayStatus(const std::string& chainId, int64_t height) {
  // The height is sent as a text, unlike the nonce in gatewayAccount, which is a number.
  return HttpAnswer::json(
      200, json{{"chain_id", chainId}, {"latest_block_height", std::to_string(height)}}.dump());
}

HttpAnswer gatewayFeeMarket(const std::string& baseFeeWei) {
  return HttpAnswer::json(200, json{{"base_fee_wei", baseFeeWei}}.dump());
}

HttpAnswer gatewayRelays(const std::vector<std::string>& addrs) {
  return HttpAnswer::json(200, json{{"relay_addrs", addrs}}.dump());
}

HttpAnswer gatewayMiner(const storagepb::Miner& miner) {
  json j = json::parse(protoJson(miner));
  unquoteInt64Fields(miner, j);
  // Added beside the members proto-JSON already wrote. It stays a text because wei amounts can
  // exceed 64 bits: a stake of 1000 tokens with 18 decimals is 10^21.
  j["stake_wei"] = miner.stake();
  return HttpAnswer::json(200, j.dump());
}

HttpAnswer gatewayRewards(const storagepb::MiningRewards& rewards) {
  json j = json::parse(protoJson(rewards));
  // An unset amount is an empty string in the record; it is sent as "0" so that a reader can
  // always parse a number from it.
  j["claimable_wei"] = rewards.claimable().empty() ? "0" : rewards.claimable();
  return HttpAnswer::json(200, j.dump());
}

HttpAnswer gatewayAccount(const std::string& asked, uint64_t number, uint64_t sequence,
                          const math::Int& balance) {
  // Only the address comes from the request, so it alone is dumped as JSON, which adds the quotes
  // and escapes special characters. The doubled braces are format escapes for single ones.
  return HttpAnswer::json(
      200, fmt::format(R"({{"address":{},"account_number":"{}","nonce":{},"balance_wei":"{}"}})",
                       json(asked).dump(), number, sequence, balance.toString()));
}

HttpAnswer gatewayChallenges(const storagepb::QueryChallengesResponse& challenges) {
  return HttpAnswer::json(200, protoJson(challenges));
}

HttpAnswer gatewayBroadcastAnswer(const std::string& hash, uint32_t code) {
  // The HTTP status is 200 even for a refused transaction; a non-zero code in the body is what
  // carries the refusal.
  return HttpAnswer::json(200, json{{"txhash", hash}, {"code", code}}.dump());
}

HttpAnswer gatewayTxResult(const std::string& hash, uint32_t code, const std::string& codespace,
                           const std::string& log) {
  return HttpAnswer::json(
      200,
      json{{"txhash", hash}, {"code", code}, {"codespace", codespace}, {"log", log}}.dump());
}

json gatewayIntentRecord(const storagepb::Intent& in) {
  // Starting from an explicit array makes an intent without segments answer [] instead of null.
  // The same holds for the assignments below.
  json segments = json::array();
  for (const auto& seg : in.segments()) {
    // The index is published as "segment_id" both here and in the assignments, so a reader can
    // join the two lists on it.
    segments.push_back({{"segment_id", seg.index()},
                        {"segment_root", seg.root()},
                        {"shard_hashes", std::vector<std::string>(seg.shard_hashes().begin(),
                                                                  seg.shard_hashes().end())}});
  }
  json assignments = json::array();
  for (const auto& a : in.assignments()) {
    assignments.push_back({{"miner_address", lowerHexOrSame(a.miner_address())},
                           {"segment_id", a.segment_index()},
                           {"shard_index", a.shard_index()},
                           {"shard_hash", a.shard_hash()},
                           {"shard_size", a.shard_size()}});
  }
  return {{"intent_id", in.intent_id()},           {"user", in.user()},
          {"file_root", in.file_root()},           {"status", in.status()},
          {"storage_status", in.storage_status()}, {"access_reason", in.access_reason()},
          {"segments", std::move(segments)},       {"assignments", std::move(assignments)}};
}

DeleteTaskListing DeleteTaskListing::of(const HttpExchange& x) {
  DeleteTaskListing l;
  l.status = x.param("status");
  l.miner = hexToBech32OrSame(x.param("miner"));
  // A missing or unreadable number gives the fallback instead of an error, so "limit=abc" lists up
  // to 1000 tasks. Parsing stops at the first non-digit, so "12x" counts as 12.
  auto number = [&](const char* name, size_t fallback) {
    const std::string text = x.param(name);
    if (text.empty()) return fallback;
    try {
      return static_cast<size_t>(std::stoul(text));
    } catch (const std::exception&) {
      return fallback;
    }
  };
  l.limit = number("limit", 1000);
  l.offset = number("offset", 0);
  return l;
}

bool DeleteTaskListing::matches(const storagepb::DeleteTask& t) const {
  if (!status.empty() && t.status() != status) return false;
  // Both sides are brought to bech32, the filter in of() and the task's address here, so a "0x"
  // query finds tasks stored under bech32 and the reverse. An empty filter matches everything.
  return miner.empty() || hexToBech32OrSame(t.miner_address()) == miner;
}

HttpAnswer gatewayDeleteTasks(const DeleteTaskListing& listing,
                              const std::vector<storagepb::DeleteTask>& matching) {
  json tasks = json::array();
  // Offset counts matching tasks, not all tasks. With 5 matches, offset 2 and limit 2, the page
  // holds entries 2 and 3; an offset past the end or a limit of 0 gives an empty list.
  for (size_t i = listing.offset; i < matching.size() && tasks.size() < listing.limit; ++i) {
    const auto& t = matching[i];
    tasks.push_back(json{{"task_id", t.task_id()},
                         {"intent_id", t.intent_id()},
                         {"shard_hash", t.shard_hash()},
                         {"shard_cid", t.shard_cid()},
                         {"status", t.status()},
                         {"deadline_unix", t.deadline_unix()},
                         {"miner_address", t.miner_address()},
                         {"segment_index", t.segment_index()},
                         {"shard_index", t.shard_index()},
                         {"reason", t.reason()}});
  }
  return HttpAnswer::json(200, json{{"tasks", tasks}}.dump());
}

json gatewayShardEntry(const storagepb::MinerReceipt& r, const std::string& endpoint) {
  // "committed" is a constant: callers are expected to pass only receipts that count as committed.
  return json{{"segment_id", r.segment_index()}, {"shard_index", r.shard_index()},
              {"miner_address", r.miner_address()}, {"endpoint", endpoint},
              {"shard_hash", r.shard_hash()},       {"shard_cid", r.shard_cid()},
              {"shard_size", r.shard_size()},       {"committed", true}};
}

HttpAnswer gatewaySegmentShards(const std::string& intentId, json shards) {
  return HttpAnswer::json(200, json{{"intent_id", intentId}, {"shards", std::move(shards)}}.dump());
}

}  // namespace korvel::testing
