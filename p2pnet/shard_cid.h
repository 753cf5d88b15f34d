#pragma once
// Shard CIDs (CIDv1, raw codec, sha2-256 of the whole shard) and the hex key they map to.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::p2pnet {

// The lower-case hex digest of a sha2-256 CID.
Result<std::string> HashFromCID(std::string_view cid);

// The key a requested shard is looked up under: the hash lower-cased without a leading "0x";
// when that is empty, HashFromCID of the cid (its errors unchanged); empty when neither names
// the shard (each caller says so in its own words).
Result<std::string> shardLookupKey(std::string_view hash, std::string_view cid);

}  // namespace korvel::p2pnet
