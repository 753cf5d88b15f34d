/*
 * Decodes a shard request with parser exceptions turned off, so bad input comes back as an error
 * result. decodeShardRequest checks the outer shape and lets textMember check and copy each
 * member.
 */
#include "p2pnet/shard_request.h"

#include <nlohmann/json.hpp>

namespace korvel::p2pnet {

namespace {

Result<void> textMember(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Leaves out untouched, so the field stays empty.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return failf("shard request: {} is not a string", key);
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<ShardRequest> decodeShardRequest(BytesView json) {
  nlohmann::json doc = nlohmann::json::parse(asChars(json), nullptr, false);
  if (doc.is_discarded()) return fail("shard request: invalid JSON");
  ShardRequest req;
  // A bare null gives a request that names no shard; the caller has to check for that.
  if (doc.is_null()) return req;
  if (!doc.is_object()) return fail("shard request: not a JSON object");
  for (auto [key, field] : {std::pair{"hash", &req.Hash}, std::pair{"cid", &req.Cid},
                            std::pair{"intent", &req.Intent}}) {
    if (auto ok = textMember(doc, key, *field); !ok) return fail(ok.error());
  }
  return req;
}

}  // namespace korvel::p2pnet
