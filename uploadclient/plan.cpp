/*
 * Turns the plan's JSON text into a Plan, all or nothing: a failure returns an error and the
 * partly filled plan is discarded. Top-level fields are read first, then auth, then the shards in
 * list order. Each level is checked for its JSON type before its members are read.
 */
#include "uploadclient/plan.h"

#include "util/json_fields.h"

namespace korvel::uploadclient {

namespace {

using nlohmann::json;
using namespace jsonfields;

Result<PlanShard> decodeShard(const json& obj) {
  if (!obj.is_object()) return fail("json: a shard is not an object");
  PlanShard s;
  // The braced list is evaluated in full before firstFailure looks at it, so fields after a bad
  // one are still read into s; that does no harm, since s is dropped on error.
  auto ok = firstFailure({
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
  });
  if (!ok) return fail(ok.error());
  return s;
}

}  // namespace

Result<Plan> decodePlan(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("json: the plan is not an object");
  Plan p;
  auto ok = firstFailure({
      readString(*doc, "intent_id", p.IntentID),
      readString(*doc, "user", p.User),
      readString(*doc, "file_root", p.FileRoot),
      readInt(*doc, "chain_id", p.ChainID),
      readStrings(*doc, "relays", p.Relays),
  });
  if (!ok) return fail(ok.error());
  // Without an auth member p.Auth keeps its defaults: an empty contract and a validity of 0.
  if (const json* auth = member(*doc, "auth")) {
    if (!auth->is_object()) return fail("json: auth is not an object");
    ok = firstFailure({readString(*auth, "verifying_contract", p.Auth.VerifyingContract),
                       readInt(*auth, "max_validity_seconds", p.Auth.MaxValidity)});
    if (!ok) return fail(ok.error());
  }
  // A plan without shards decodes to an empty list, not to an error.
  if (const json* shards = member(*doc, "shards")) {
    if (!shards->is_array()) return fail("json: shards is not a list");
    for (const auto& s : *shards) {
      auto shard = decodeShard(s);
      // One bad shard rejects the whole plan, even when those before it decoded well.
      if (!shard) return fail(shard.error());
      p.Shards.push_back(*std::move(shard));
    }
  }
  return p;
}

}  // namespace korvel::uploadclient
