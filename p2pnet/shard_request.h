#pragma once
// The request of the shard fetch protocol: one small JSON object naming the shard.

#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::p2pnet {

struct ShardRequest {
  std::string Hash;    // "hash": Merkle root, hex in any case, optional "0x"
  std::string Cid;     // "cid": CIDv1, raw, sha2-256
  std::string Intent;  // "intent": the deal the shard belongs to
};

// Absent or null members are empty; anything but a JSON object, or a member of another
// type, fails.
Result<ShardRequest> decodeShardRequest(BytesView json);

}  // namespace korvel::p2pnet
